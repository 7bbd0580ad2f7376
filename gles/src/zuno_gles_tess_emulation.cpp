/* Tessellation by compute jobs. The control stage runs as a compute job of
 * one work group per patch and instance (the job builder makes it, with
 * the vertex job before it and the evaluation stage's vertex job and the
 * tiler job after it); between the control job and the evaluation job
 * the jobs made here turn every patch's levels into domain points and
 * primitives: the domain job counts each patch's points and indices, the
 * counting jobs give each patch where its own start, the domain job runs
 * again to write them, and the final job hands the totals to the
 * evaluation job (the points it runs over) and the tiler job (the indices
 * it draws). The CPU sizes every buffer of a direct call for the largest
 * levels (a geometry stage after the domain takes its memory from the
 * batch's varying heap instead, but under capture); an indirect draw read
 * on the GPU takes them from the heap for what its command makes. Nothing
 * loops over patches or points on the CPU. */
#include "gles/src/zuno_gles_stage_emulation.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>

#include "base/zuno_base_gpu_job.h"
#include "cmpbe/zuno_cmpbe.h"
#include "gles/linker/src/zuno_link_program.h"
#include "gles/src/zuno_gles_internal_programs.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_draw.h"

namespace {

/* The largest level a patch may have (GL_MAX_TESS_GEN_LEVEL). */
constexpr uint32_t MAX_LEVEL = 64;

/* The container's codes of the evaluation stage's layout. */
constexpr uint32_t LAYOUT_ISOLINES = 1, LAYOUT_TRIANGLES = 2, LAYOUT_QUADS = 3;
constexpr uint32_t SPACING_EVEN = 2, SPACING_ODD = 3;
constexpr uint32_t ORDER_CW = 2;

void put_word(uint8_t *words, uint32_t offset, const void *value, uint32_t size)
{
    memcpy(words + offset, value, size);
}

/* The evaluation stage's outputs the counting jobs place with the
 * domain's lists: every entry of its job's output table the build gave
 * memory (laid out for one point), each one element a point. With a
 * geometry stage after it (no `tiler_job`) the entries of its input
 * primitives and of the points' patch numbers name the domain's lists.
 * An entry the heap cannot place leaves the draw unbuilt. 1, or 0 after
 * recording the error. */
int heap_outputs(gles_stage_emulation *e, uint64_t evaluation_job, uint64_t tiler_job)
{
    const link_stage_record *stage = glesp_emu_stage_record(e, GLES_RECORD_TESS_EVALUATION, LINK_SLOT_TESS_EVALUATION);
    const auto *evaluation = reinterpret_cast<const gpu_compute_job *>((uintptr_t)evaluation_job);
    const uint64_t table = gpu_uvec2_get(evaluation->dcd.secondary_attr_buffer_array_address);
    const uint32_t count = stage && stage->output_buffers ? stage->output_buffer_count : 0u;
    const bool geometry = e->geometry != 0;
    bool placed = count <= GLES_EMU_HEAP_BUFFERS && (table || !count) && (tiler_job || geometry);
    gles_emu_heap_kind_words kinds =
        placed ? gles_emu_heap_kinds(table, stage, count, reinterpret_cast<const gpu_tiler_job *>((uintptr_t)tiler_job))
               : gles_emu_heap_kind_words{};
    for (uint32_t i = 0; i < count && placed; ++i) {
        uint32_t size;
        memcpy(&size, reinterpret_cast<const uint8_t *>((uintptr_t)table) + 16u * i + 12u, 4);
        const uint32_t output = stage->output_buffers[i].kind;
        uint32_t &word = kinds.words[i / 8u];
        const uint32_t shift = 4u * (i % 8u);
        if (geometry && size && (output == 14 || output == 7))
            word |= (output == 14 ? GLES_EMU_HEAP_DOMAIN_INDICES : GLES_EMU_HEAP_PATCH_IDS) << shift;
        const uint32_t kind = word >> shift & 15u;
        placed = !size || kind == GLES_EMU_HEAP_PER_SLOT || kind == GLES_EMU_HEAP_POSITIONS ||
                 kind == GLES_EMU_HEAP_POINT_SIZES || kind == GLES_EMU_HEAP_DOMAIN_INDICES ||
                 kind == GLES_EMU_HEAP_PATCH_IDS;
    }
    if (!placed) {
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    e->tess_output_table = table;
    e->tess_output_count = count;
    e->tess_output_kinds = kinds;
    e->tess_evaluation_job = evaluation_job;
    e->tess_tiler_job = tiler_job;
    return 1;
}

} // namespace

void gles_emu_tess_patch_bounds(uint32_t domain, uint32_t output, uint32_t *points, uint32_t *indices)
{
    const uint32_t n = MAX_LEVEL;
    uint32_t p;
    if (domain == 0) {
        p = n * (n + 1); /* n lines of n + 1 points */
    } else if (domain == 1) {
        /* Outer edges, then rings of n - 2, n - 4 ... segments a side and
         * the centre. */
        p = 3 * n + 1;
        for (uint32_t m = n - 2; m > 0 && m < n; m -= 2)
            p += 3 * m;
    } else {
        p = 4 * n + (n - 1) * (n - 1);
    }
    *points = p;
    /* A triangulation of p points has fewer than 2p triangles. */
    *indices = output == 0 ? p : output == 1 ? 2 * n * n : 6 * p;
}

int gles_emu_tessellation_stage(gles_stage_emulation *e, int32_t index_bias)
{
    const link_program *control = glesp_emu_stage_program(e, GLES_RECORD_TESS_CONTROL);
    const link_program *evaluation = glesp_emu_stage_program(e, GLES_RECORD_TESS_EVALUATION);
    cstate_tess_draw &g = e->tess_draw;
    g = {};
    if (!control || !evaluation || !e->driver_words || control->tcs_vertices == 0) {
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    const uint32_t mode = evaluation->tes_primitive_mode;
    e->tess_domain = mode == LAYOUT_ISOLINES ? 0u : mode == LAYOUT_QUADS ? 2u : 1u;
    if (mode != LAYOUT_TRIANGLES && mode != LAYOUT_QUADS && mode != LAYOUT_ISOLINES) {
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    const uint32_t spacing = evaluation->tes_vertex_spacing;
    e->tess_partitioning = spacing == SPACING_ODD ? 2u : spacing == SPACING_EVEN ? 3u : 0u;
    if (evaluation->tes_point_mode)
        e->tess_output = 0;
    else if (e->tess_domain == 0)
        e->tess_output = 1;
    else
        e->tess_output = evaluation->tes_ordering == ORDER_CW ? 3u : 2u;
    gles_emu_tess_patch_bounds(e->tess_domain, e->tess_output, &e->tess_patch_points, &e->tess_patch_indices);

    const uint32_t per_patch = gles_state_get_patch_vertices(e->ctx);
    const uint32_t patches = per_patch ? e->count / per_patch : 0u;
    const uint32_t instances = e->instance_count ? e->instance_count : 1u;
    e->patch_count = patches;
    if (patches == 0)
        return 1; /* no whole patch: nothing drawn */
    const uint64_t all = (uint64_t)patches * instances;
    if (all > UINT32_MAX) {
        gles_set_error_from_result(e->ctx, 1);
        return 0;
    }
    /* The control stage reads each patch's vertex numbers: the draw's
     * indices, or 0 to count - 1 (the vertex job's slots) without them. */
    const uint32_t vertices = patches * per_patch;
    uint64_t input;
    if (e->index_address) {
        input = e->index_address;
    } else {
        input = glesp_emu_alloc(e, 4ull * vertices);
        if (!input || !glesp_emu_fill(e, input, vertices, 0, 1))
            return 0;
    }
    /* Lists the counting jobs place in the heap need none here: the
     * final job points the evaluation and tiler jobs at theirs before
     * they run, through the control stage's entries of the points and
     * their patches (without both the lists are built here). */
    const link_stage_record *rec = glesp_emu_stage_record(e, GLES_RECORD_TESS_CONTROL, LINK_SLOT_TESS_CONTROL);
    e->tess_coords_entry = e->tess_ids_entry = UINT32_MAX;
    for (uint32_t i = 0; rec && rec->output_buffers && i < rec->output_buffer_count; ++i) {
        if (rec->output_buffers[i].kind == 13)
            e->tess_coords_entry = i;
        else if (rec->output_buffers[i].kind == 7)
            e->tess_ids_entry = i;
    }
    if (e->tess_coords_entry == UINT32_MAX || e->tess_ids_entry == UINT32_MAX)
        e->tess_heap = 0;
    /* A geometry stage after the domain reads its input primitives
     * through the evaluation stage's entry of them, which the counting
     * jobs point at the list they place. */
    const bool geometry = e->geometry != 0;
    if (geometry && e->tess_heap) {
        const link_stage_record *out = glesp_emu_stage_record(e, GLES_RECORD_TESS_EVALUATION, LINK_SLOT_TESS_EVALUATION);
        bool primitives = false;
        for (uint32_t i = 0; out && out->output_buffers && i < out->output_buffer_count; ++i)
            primitives = primitives || out->output_buffers[i].kind == 14;
        if (!primitives)
            e->tess_heap = 0;
    }
    /* Lists from the heap hold what it can: each point takes at least
     * its coordinate and patch, each index 4 bytes. The geometry jobs
     * after the domain are sized on the CPU, for the most indices the
     * patches make, unless the primitive job places their memory too:
     * then no more primitives reach them than the heap could give
     * invocations (as their work-group fields are laid out for). */
    uint64_t points = all * e->tess_patch_points, indices = all * e->tess_patch_indices;
    if (e->tess_heap) {
        points = CFRAME_REGION_SIZE / 8u;
        if (!geometry) {
            indices = CFRAME_REGION_SIZE / 4u;
        } else if (e->geometry_heap) {
            const link_program *stage = glesp_emu_stage_program(e, GLES_RECORD_GEOMETRY);
            const uint32_t invocations = stage && stage->gs_invocations ? stage->gs_invocations : 1u;
            const uint32_t per = e->tess_output == 0 ? 1u : e->tess_output == 1 ? 2u : 3u;
            const uint32_t shift = GLES_EMU_GEOMETRY_HEAP_BITS - 2u - glesp_emu_bits(invocations);
            indices = (uint64_t)per << shift;
        }
    }
    if (points > UINT32_MAX / 8u || indices > UINT32_MAX / 4u) {
        gles_set_error_from_result(e->ctx, 1);
        return 0;
    }
    const uint64_t point_bytes = e->tess_heap ? 64u : points * 4u;
    const uint64_t coords = glesp_emu_alloc(e, point_bytes);
    const uint64_t ids = coords ? glesp_emu_alloc(e, point_bytes) : 0;
    const uint64_t list = ids ? glesp_emu_alloc(e, e->tess_heap ? 64u : indices * 4u) : 0;
    if (!list)
        return 0;
    g.input = input;
    /* Read on the GPU, the command's patches may start at any index of
     * the element buffer (the patch job moves the entry there): the entry
     * holds every index, not only the whole patches' worth. */
    g.input_count = e->index_address && e->indirect ? e->count : vertices;
    g.input_type = e->index_address ? (e->index_type & ~GLES_EMU_INDEX_RESTART) : 3u;
    g.patches = patches;
    g.instances = instances;
    g.invocations = control->tcs_vertices;
    g.shared_bytes = control->tcs_shared_memory_size;
    g.coords = coords;
    g.patch_ids = ids;
    g.vertices = (uint32_t)points;
    /* The evaluation stage's outputs from the heap too: those built here
     * (for one point) are never written. */
    g.output_vertices = e->tess_heap ? 1u : 0u;
    /* And the control stage's, placed by the indirect draw's patch job. */
    g.output_patches = e->tess_heap ? 1u : 0u;
    g.indices = list;
    g.index_count = (uint32_t)indices;
    g.draw_mode = e->primitive;
    /* The control stage numbers its patches group y x patches + group x
     * and reads vertex number + bias + stride x instance. */
    const uint32_t stride = instances > 1 ? e->vertex_stride : 0u;
    uint8_t *words = e->driver_words;
    put_word(words, CMPBE_DRIVER_WORD_PRIMITIVE_COUNT, &patches, CMPBE_DRIVER_WORD_PRIMITIVE_COUNT_SIZE);
    put_word(words, CMPBE_DRIVER_WORD_INDEX_BIAS, &index_bias, CMPBE_DRIVER_WORD_INDEX_BIAS_SIZE);
    put_word(words, CMPBE_DRIVER_WORD_INSTANCE_VERTEX_STRIDE, &stride, CMPBE_DRIVER_WORD_INSTANCE_VERTEX_STRIDE_SIZE);
    return 1;
}

int gles_emu_tessellation_draw_jobs(gles_stage_emulation *e)
{
    cstate_tess_draw &g = e->tess_draw;
    cstate_job_list *list = e->list;
    const uint32_t n = list->job_count;
    /* With a geometry stage after them the tiler job is that stage's. */
    const bool geometry = e->geometry != 0;
    if (g.control_job >= n || g.evaluation_job >= n || (!geometry && g.tiler_job >= n) ||
        g.evaluation_job < g.control_job ||
        !g.levels || g.level_stride < 24 || g.level_stride % 4) {
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    const uint64_t patches = (uint64_t)g.patches * g.instances;
    const uint64_t records = glesp_emu_patch_records(e);
    if (!records)
        return 0;
    const uint64_t evaluation_job = (uint64_t)(uintptr_t)list->jobs[g.evaluation_job].descriptor;
    const uint64_t tiler_job = geometry ? 0u : (uint64_t)(uintptr_t)list->jobs[g.tiler_job].descriptor;
    /* An indirect draw read on the GPU is built for the most patches; the
     * domain jobs make points for the command's only, which its patch job
     * writes here. */
    if (e->indirect) {
        e->indirect_patches = glesp_emu_alloc(e, 16);
        if (!e->indirect_patches)
            return 0;
    }
    /* The counting jobs' totals (and the list they place from the heap). */
    const uint64_t draw = glesp_emu_scratch_constants(e);
    if (!draw)
        return 0;
    /* A list from the heap is written through the heap's whole region. */
    const uint64_t heap = e->tess_heap;
    /* The counting jobs see the evaluation stage's descriptor where a
     * vertex job has it: a combined job's vertex side lies after its
     * tiler side. */
    const uint64_t evaluation_stage =
        list->jobs[g.evaluation_job].kind == CSTATE_KIND_COMBINED_TESS
            ? evaluation_job + GPU_TILER_JOB_BYTES - offsetof(gpu_compute_job, dcd)
            : evaluation_job;
    if (heap && !heap_outputs(e, evaluation_stage, tiler_job))
        return 0;
    /* With the control stage's outputs from the heap the patch job places
     * the records there too and sets the counts. */
    e->tess_heap_records = heap ? 1u : 0u;
    const uint64_t counts = glesp_emu_tess_counts(e);
    if (!counts)
        return 0;
    const gles_emu_binding domain_slots[] = {
        { GLES_EMU_SLOT_CONTROL_OUTPUT, heap ? heap : g.levels, heap ? CFRAME_REGION_SIZE : (uint32_t)(patches * g.level_stride) },
        { GLES_EMU_SLOT_COUNT_SCRATCH, heap ? heap : records, heap ? CFRAME_REGION_SIZE : (uint32_t)(patches * 16u) },
        { GLES_EMU_SLOT_PATCH_COUNTS, counts, 32 },
        { GLES_EMU_SLOT_TESS_OUTPUT_A, heap ? heap : g.coords, heap ? CFRAME_REGION_SIZE : g.vertices * 4u },
        { GLES_EMU_SLOT_TESS_OUTPUT_54, heap ? heap : g.patch_ids, heap ? CFRAME_REGION_SIZE : g.vertices * 4u },
        { GLES_EMU_SLOT_TESS_OUTPUT_B, heap ? heap : g.indices, heap ? CFRAME_REGION_SIZE : g.index_count * 4u },
        /* Read only with "patchStride"; bound to memory either way. */
        { GLES_EMU_SLOT_ZEROED_16, e->indirect ? e->indirect_patches : records, 16 },
        { GLES_EMU_SLOT_DRAW_SCRATCH, draw, 16 },
    };
    const uint32_t domain_slot_count = sizeof(domain_slots) / sizeof(domain_slots[0]);
    for (uint32_t emit = 0; emit < 2; ++emit) {
        const gles_emu_uniform uniforms[] = {
            { "domain", e->tess_domain },
            { "partitioning", e->tess_partitioning },
            { "outputPrimitive", e->tess_output },
            { "levelWords", g.level_stride / 4u },
            { "emit", emit },
            { "patchStride", e->indirect && !e->indirect_own_patches ? g.patches : 0u },
            { "heapDomain", heap ? 1u : 0u },
            { "heapBase", (uint32_t)heap },
            { "heapLevels", heap ? 1u : 0u },
            { "heapRecords", heap ? 1u : 0u },
        };
        if (!glesp_emu_run(e, GLES_INTERNAL_KIND_TESS_DOMAIN, uniforms, sizeof(uniforms) / sizeof(uniforms[0]),
                           domain_slots, domain_slot_count, (uint32_t)patches))
            return 0;
        e->tess_count_jobs[emit ? 4u : 0u] = (uint64_t)(uintptr_t)list->jobs[list->job_count - 1].descriptor;
        if (emit == 0 && !glesp_emu_tess_scan_jobs(e, heap))
            return 0;
    }
    constexpr uint32_t DIMENSION_WORD = offsetof(gpu_compute_job, job_dims) / 4u;
    constexpr uint32_t COUNT_WORD =
        (offsetof(gpu_tiler_job, shared_primitive_data) + offsetof(gpu_primitive_data, num_indices_minus_1)) / 4u;
    constexpr uint32_t INDEX_ADDRESS_WORD =
        (offsetof(gpu_tiler_job, shared_primitive_data) + offsetof(gpu_primitive_data, index_array_address)) / 4u;
    static_assert(DIMENSION_WORD == 8 && COUNT_WORD == 13 && INDEX_ADDRESS_WORD == 14, "the words the final job writes");
    /* A geometry stage after them counts and captures what it emits. */
    const uint64_t vertex_data = geometry ? 0u : e->xfb_vertex_data;
    /* The indices of one primitive in the list the domain job writes
     * (points, lines or triangles), when a query counts them. */
    const uint32_t per_primitive = !e->count_primitives || geometry ? 0u
                                   : e->tess_output == 0 ? 1u
                                   : e->tess_output == 1 ? 2u
                                                         : 3u;
    const gles_emu_uniform uniforms[] = {
        { "vertexCapacity", g.vertices },
        { "indexCapacity", g.index_count },
        { "indicesPerPrimitive", per_primitive },
        { "capture", vertex_data ? 1u : 0u },
        { "geometryInput", geometry ? 1u : 0u },
        { "geometryHeap", geometry && e->geometry_heap ? 1u : 0u },
        { "heapDomain", heap ? 1u : 0u },
        { "coordsEntry", heap ? e->tess_coords_entry : 0u },
        { "idsEntry", heap ? e->tess_ids_entry : 0u },
        { "captureIndexEntry", heap && vertex_data && e->xfb_index_entry ? 1u : 0u },
    };
    /* The control stage's varying table, which the evaluation job reads
     * the points and their patches through. */
    const cstate_job_entry &evaluated = list->jobs[g.evaluation_job];
    const gpu_dcd &evaluation = evaluated.kind == CSTATE_KIND_COMBINED_TESS
                                    ? *reinterpret_cast<const gpu_dcd *>(evaluated.descriptor + GPU_TILER_JOB_BYTES)
                                    : reinterpret_cast<const gpu_compute_job *>(evaluated.descriptor)->dcd;
    const uint64_t control_table = heap ? gpu_uvec2_get(evaluation.primary_attr_buffer_array_address) : 0u;
    const uint32_t control_entries = std::max(e->tess_coords_entry, e->tess_ids_entry) + 1u;
    if (heap && !control_table) {
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    /* Without a query the counter slot names the scratch words, which the
     * job then leaves alone. */
    const gles_emu_binding slots[] = {
        { GLES_EMU_SLOT_DRAW_SCRATCH, draw, 16 },
        { GLES_EMU_SLOT_QUERY_RESULT, per_primitive ? e->query_counter : draw, per_primitive ? 4u : 16u },
        { GLES_EMU_SLOT_XFB_VERTEX_DATA, vertex_data ? vertex_data : draw, vertex_data ? 24u : 16u },
        { GLES_EMU_SLOT_GEOMETRY_STAGE, evaluation_job, 4u * DIMENSION_WORD + 4u },
        { GLES_EMU_SLOT_VERTEX_DESCRIPTOR, geometry ? draw : tiler_job, geometry ? 16u : 4u * INDEX_ADDRESS_WORD + 8u },
        { GLES_EMU_SLOT_INPUT_VARYINGS, heap ? control_table : draw, heap ? 16u * control_entries : 16u },
        /* The capture's index input, when the list it walks is the heap's. */
        { GLES_EMU_SLOT_XFB_INDEX_BUFFER, heap && vertex_data && e->xfb_index_entry ? e->xfb_index_entry : draw,
          16u },
    };
    if (!glesp_emu_run(e, GLES_INTERNAL_KIND_TESS_FINAL, uniforms, sizeof(uniforms) / sizeof(uniforms[0]), slots,
                       sizeof(slots) / sizeof(slots[0]), 1))
        return 0;
    /* They run after the control job wrote the levels and before the
     * evaluation job reads the points. */
    const uint32_t moved = list->job_count - n, at = g.evaluation_job;
    if (!glesp_emu_move_jobs(list, n, at)) {
        gles_set_error_from_result(e->ctx, 2);
        return 0;
    }
    g.evaluation_job += moved;
    if (!geometry) {
        g.tiler_job += moved;
    } else {
        /* The geometry stage's jobs follow the evaluation job. */
        cstate_geometry_draw &h = e->geometry_draw;
        for (uint32_t *j : { &h.count_job, &h.output_job, &h.tiler_job })
            if (*j < n && *j >= at)
                *j += moved;
        e->geometry_first_job = g.evaluation_job;
    }
    for (int32_t &d : list->jobs[g.evaluation_job].dependencies)
        if (d == (int32_t)g.control_job)
            d = (int32_t)(g.evaluation_job - 1);
    if (cstate_job_add_dependency(list, at, (int32_t)g.control_job) != 0) {
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    return 1;
}
