/* Draw-time stage emulation: the per-draw record, the driver-constant slot
 * rows its jobs bind, and the procedure every internal compute job of the
 * draw and dispatch paths follows (program by kind, uniforms by name,
 * slots, the job in the caller's list). The internal draw state carries
 * these jobs so that the application's bindings in the context's own draw
 * state stay as the draw left them. */
#include "gles/src/zuno_gles_stage_emulation.h"

#include <string.h>

#include "base/zuno_base_gpu_job.h"
#include "cmpbe/zuno_cmpbe.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "gles/linker/src/zuno_link_program.h"
#include "gles/src/zuno_gles_draw.h"
#include "gles/src/zuno_gles_internal_programs.h"
#include "gles/src/zuno_gles_vertex.h"

namespace {

constexpr gles_emu_slot_row SLOT_ROWS[] = {
#define GLES_EMU_SLOT(slot, name, bytes, per) { slot, bytes, GLES_EMU_PER_##per },
#include "gles/src/zuno_gles_stage_slots.def"
#undef GLES_EMU_SLOT
};

constexpr bool rows_ascend()
{
    for (size_t i = 1; i < sizeof(SLOT_ROWS) / sizeof(SLOT_ROWS[0]); ++i)
        if (SLOT_ROWS[i].slot <= SLOT_ROWS[i - 1].slot)
            return false;
    return SLOT_ROWS[sizeof(SLOT_ROWS) / sizeof(SLOT_ROWS[0]) - 1].slot < CSTATE_SYSVAL_SLOTS;
}
static_assert(rows_ascend(), "one row per slot, in slot order, inside the draw state's slots");

} // namespace

bool gles_emu_slot_find(uint32_t slot, gles_emu_slot_row *row)
{
    for (const gles_emu_slot_row &r : SLOT_ROWS)
        if (r.slot == slot) {
            *row = r;
            return true;
        }
    return false;
}

void gles_stage_emulation_init(gles_stage_emulation *e)
{
    memset(e, 0, sizeof(*e));
    for (uint32_t &entry : e->entries)
        entry = GLES_EMU_NO_ENTRY;
}

uint32_t gles_emu_restart_value(uint32_t index_type)
{
    if (!(index_type & GLES_EMU_INDEX_RESTART))
        return 0;
    switch (index_type & ~GLES_EMU_INDEX_RESTART) {
    case 1: return 0xFFu;
    case 2: return 0xFFFFu;
    case 3: return 0xFFFFFFFFu;
    default: return 0;
    }
}

namespace {

/* The uniform entry `name` of the job's program, or null when the program
 * keeps no such uniform. An internal kind's instance lives as long as the
 * context: its entries are found once (open addressing over the few names
 * the jobs set; a full run of probes looks up again). */
const link_location_entry *emup_uniform_entry(gles_context *ctx, const gles_emu_job &job,
                                              link_program_instance *program, const char *name)
{
    const link_location_entry *entry = nullptr;
    if (job.program) {
        if (!link_program_get_uniform_location(program->program, name, &entry))
            entry = nullptr;
        return entry;
    }
    constexpr uint32_t SLOTS = sizeof(ctx->internal_uniforms) / sizeof(ctx->internal_uniforms[0]);
    constexpr uint32_t PROBES = 16;
    static_assert((SLOTS & (SLOTS - 1)) == 0, "a power of two");
    const uint64_t key = ((uint64_t)(uintptr_t)name ^ job.kind) * 0x9E3779B97F4A7C15ull;
    gles_context::gles_internal_uniform *slot = nullptr;
    for (uint32_t p = 0; p < PROBES; ++p) {
        gles_context::gles_internal_uniform &at = ctx->internal_uniforms[((uint32_t)(key >> 40) + p) & (SLOTS - 1)];
        if (!at.name || (at.name == name && at.kind == job.kind)) {
            slot = &at;
            break;
        }
    }
    if (slot && slot->name)
        return slot->entry;
    if (!link_program_get_uniform_location(program->program, name, &entry))
        entry = nullptr;
    if (slot)
        *slot = { name, entry, job.kind, 0 };
    return entry;
}

} // namespace

namespace {

/* The job's slots into the internal state, every other slot empty. Only
 * the slots whose values differ are set: a job binding what the one
 * before it bound leaves the state (and the tables built from it) as it
 * was. */
void emup_bind_slots(gles_context *ctx, const gles_emu_job &job)
{
    cstate_draw_state *s = &ctx->internal_draw_state;
    constexpr uint32_t WORDS = sizeof(ctx->internal_slots) / sizeof(ctx->internal_slots[0]);
    uint64_t bound[WORDS] = {};
    for (uint32_t i = 0; i < job.slot_count; ++i) {
        const gles_emu_binding &b = job.slots[i];
        if (b.slot >= CSTATE_SYSVAL_SLOTS)
            continue;
        bound[b.slot / 64] |= 1ull << (b.slot % 64);
        void *pointer = reinterpret_cast<void *>((uintptr_t)b.address);
        const cstate_sysval_slot &held = s->sysvals[b.slot];
        if (held.pointer != pointer || held.size != b.size)
            cstate_set_sysval(s, b.slot, pointer, b.size);
    }
    /* The slots the job before bound and this one does not. */
    for (uint32_t w = 0; w < WORDS; ++w) {
        for (uint64_t m = ctx->internal_slots[w] & ~bound[w]; m; m &= m - 1)
            cstate_set_sysval(s, 64 * w + (uint32_t)__builtin_ctzll(m), nullptr, 0);
        ctx->internal_slots[w] = bound[w];
    }
}

} // namespace

int gles_emu_run_job(gles_context *ctx, const gles_emu_job &job, cstate_job_list *list, uint32_t *index)
{
    link_program_instance *program = job.program ? job.program : gles_internal_program_get(ctx, job.kind);
    if (!program)
        return 0; /* the error is recorded */
    cstate_draw_state *s = &ctx->internal_draw_state;
    /* The internal kinds share this state: its tables stay valid while the
     * frame memory, the program and the values are the same (a new frame
     * in the same memory is found by the builder, a program change by the
     * binder, changed values by the generations refreshed below). */
    if (s->frame_memory != job.memory)
        cstate_set_frame_memory(s, job.memory);
    cstate_bind_program(s, &program->ref);
    /* The list keeps the program for as long as its jobs may run. */
    if (list->resource_count >= sizeof(list->resources) / sizeof(list->resources[0])) {
        gles_set_error_from_result(ctx, 2);
        return 0;
    }
    list->resources[list->resource_count++] = &program->ref;
    for (uint32_t i = 0; i < job.uniform_count; ++i)
        if (const link_location_entry *entry = emup_uniform_entry(ctx, job, program, job.uniforms[i].name))
            link_program_instance_set_uniform(program, entry, LINK_CONVERT_RAW, 4, &job.uniforms[i].value);
    for (uint32_t i = 0; i < job.vector_count; ++i)
        if (const link_location_entry *entry = emup_uniform_entry(ctx, job, program, job.vectors[i].name))
            link_program_instance_set_uniform(program, entry, LINK_CONVERT_RAW, 4 * job.vectors[i].count,
                                              job.vectors[i].values);
    if (job.uniform_count || job.vector_count)
        link_program_instance_refresh_stages(program);
    emup_bind_slots(ctx, job);
    cstate_job_request r = {};
    r.kind = CSTATE_REQUEST_COMPUTE;
    r.flags = 1;
    r.caller_attributes = job.caller_attributes;
    for (uint32_t i = 0; i < 3; ++i)
        r.counts[i] = job.counts[i] ? job.counts[i] : 1u;
    void *images = s->slots[CSTATE_RESOURCE_SLOTS].second;
    if (job.attributes)
        cstate_set_image_input(s, job.attributes);
    const int status = cstate_build_job(s, &r, list);
    if (job.attributes)
        cstate_set_image_input(s, static_cast<cstate_vertex_input *>(images));
    if (status != 0) {
        /* A request the builder cannot encode drops the work as failed. */
        if (status == 3)
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        else
            gles_set_error_from_result(ctx, status);
        return 0;
    }
    *index = list->job_count - 1;
    return 1;
}

namespace {

uint32_t emup_clamp(uint64_t bytes)
{
    return bytes > UINT32_MAX ? UINT32_MAX : (uint32_t)bytes;
}

/* A block of the draw's frame memory; 0 after recording the error. */
uint64_t emup_alloc(gles_stage_emulation *e, uint64_t bytes)
{
    cmem_hmem_handle h = {};
    if (cmem_transient2_alloc(&e->state->frame_memory->gpu_alloc_1, &h, bytes, 6) != 0) {
        gles_set_error_from_result(e->ctx, 1);
        return 0;
    }
    return h.gpu_va;
}

/* The draw's index data as slot 1 binds it: from the 64-byte base of its
 * address, whole words over `count` indices of `size` bytes. */
gles_emu_binding emup_index_input(const gles_stage_emulation *e, uint32_t size, uint32_t *offset)
{
    *offset = (uint32_t)(e->index_address & 63u);
    const uint64_t bytes = ((uint64_t)*offset + (uint64_t)e->count * size + 3u) & ~(uint64_t)3u;
    return { GLES_EMU_SLOT_INDEX_INPUT, e->index_address - *offset, emup_clamp(bytes) };
}

/* One job of the draw's frame over `groups` work groups. */
int emup_run(gles_stage_emulation *e, uint32_t kind, const gles_emu_uniform *uniforms, uint32_t uniform_count,
             const gles_emu_binding *slots, uint32_t slot_count, uint32_t groups = 1,
             const gles_emu_vector *vectors = nullptr, uint32_t vector_count = 0)
{
    gles_emu_job job = {};
    job.kind = kind;
    job.counts[0] = groups;
    job.uniforms = uniforms;
    job.uniform_count = uniform_count;
    job.vectors = vectors;
    job.vector_count = vector_count;
    job.slots = slots;
    job.slot_count = slot_count;
    job.memory = e->state->frame_memory;
    uint32_t index = 0;
    return gles_emu_run_job(e->ctx, job, e->list, &index);
}

} // namespace

int glesp_emu_index_rewrite_job(gles_stage_emulation *e, uint32_t command_size)
{
    const uint32_t code = e->index_type & ~GLES_EMU_INDEX_RESTART;
    const uint32_t size = code ? 1u << (code - 1) : 0u;
    const uint64_t source = e->indirect_command ? e->indirect_command : emup_alloc(e, command_size);
    /* The rewritten command is always the 20-byte indexed one. */
    constexpr uint32_t REWRITTEN_BYTES = 20;
    const uint64_t rewritten = source ? emup_alloc(e, REWRITTEN_BYTES) : 0;
    /* Two output indices for every input one: of the most a command the
     * GPU wrote may hold, or, placed in the heap, of the command's own. */
    const uint64_t heap = e->indirect_command ? e->rewrite_heap : 0u;
    const uint64_t output_bytes = heap ? CFRAME_REGION_SIZE : (uint64_t)e->count * 8u;
    const uint64_t output = !rewritten ? 0u : heap ? heap : emup_alloc(e, output_bytes);
    if (!output)
        return 0;
    /* The synthesized command: {count, instances, 0, 0, 0} for indices,
     * {count, instances, first vertex, 0} without. */
    if (!e->indirect_command) {
        uint32_t command[5] = { e->count, e->instance_count, code ? 0u : e->first_vertex, 0, 0 };
        memcpy(reinterpret_cast<void *>((uintptr_t)source), command, command_size);
    }
    uint32_t offset = 0;
    const gles_emu_binding indices = emup_index_input(e, size, &offset);
    const gles_emu_uniform uniforms[] = {
        { "inputPrimitiveType", e->primitive },   { "restartIndex", gles_emu_restart_value(e->index_type) },
        { "synthesizeIndexBuffer", code ? 0u : 1u }, { "inputIndexSize", size },
        { "inputIndicesOffset", offset },
        { "commandCapacity", e->indirect_command ? e->count : 0u },
        { "heapList", heap ? 1u : 0u },
        { "heapBase", (uint32_t)heap },
    };
    gles_emu_binding slots[5] = {
        { GLES_EMU_SLOT_SOURCE_COMMAND, source, command_size },
        { GLES_EMU_SLOT_DRAW_COMMAND, rewritten, REWRITTEN_BYTES },
        { GLES_EMU_SLOT_INDEX_OUTPUT, output, emup_clamp(output_bytes) },
    };
    uint32_t slot_count = 3;
    if (code)
        slots[slot_count++] = indices;
    /* The heap's header, at the region's start. */
    if (heap)
        slots[slot_count++] = { GLES_EMU_SLOT_PATCH_COUNTS, heap, 16u };
    if (!emup_run(e, GLES_INTERNAL_KIND_INDEX_REWRITE, uniforms, sizeof(uniforms) / sizeof(uniforms[0]), slots,
                  slot_count))
        return 0;
    /* A list in the heap starts where the rewritten command's first index
     * says: the draw reads it from the region's start. */
    e->rewritten_indices = output;
    e->rewritten_count = heap ? CFRAME_REGION_SIZE / 4u : 2u * e->count;
    e->rewritten_command = rewritten;
    e->index_type = GLES_EMU_INDEX_32 | GLES_EMU_INDEX_RESTART;
    return 1;
}

int gles_emu_vertex_stage(gles_stage_emulation *e)
{
    return glesp_emu_index_rewrite_job(e, e->index_type ? 20u : 16u);
}

uint32_t gles_emu_geometry_primitive_bound(uint32_t input, uint32_t count, uint32_t *per_primitive)
{
    /* Restart indices only split runs, which never make more primitives
     * than one run of the same count. */
    uint32_t n = 2, bound = 0;
    switch (input) {
    case GLES_PRIM_POINTS: n = 1, bound = count; break;
    case GLES_PRIM_LINES: bound = count / 2; break;
    case GLES_PRIM_LINE_STRIP: bound = count > 1 ? count - 1 : 0; break;
    case GLES_PRIM_LINE_LOOP: bound = count > 1 ? count : 0; break;
    case GLES_PRIM_LINES_ADJACENCY: n = 4, bound = count / 4; break;
    case GLES_PRIM_LINE_STRIP_ADJACENCY: n = 4, bound = count > 3 ? count - 3 : 0; break;
    case GLES_PRIM_TRIANGLES: n = 3, bound = count / 3; break;
    case GLES_PRIM_TRIANGLE_STRIP:
    case GLES_PRIM_TRIANGLE_FAN: n = 3, bound = count > 2 ? count - 2 : 0; break;
    case GLES_PRIM_TRIANGLES_ADJACENCY: n = 6, bound = count / 6; break;
    case GLES_PRIM_TRIANGLE_STRIP_ADJACENCY: n = 6, bound = count >= 6 ? (count - 4) / 2 : 0; break;
    default: n = 0; break;
    }
    *per_primitive = n;
    return bound;
}

uint64_t glesp_emu_primitive_output(gles_stage_emulation *e, uint32_t input)
{
    if (e->geometry_primitives)
        return e->geometry_primitives;
    uint32_t per = 0;
    const uint32_t bound = gles_emu_geometry_primitive_bound(input, e->count, &per);
    if (per == 0) {
        /* No primitive a geometry stage takes. */
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    if (e->tessellation && e->index_address) {
        /* The domain's list is the stage's input as it stands (the
         * primitive job only counts it): nothing to make or copy. */
        e->geometry_primitives = e->index_address;
        e->geometry_primitives_bytes = emup_clamp((uint64_t)e->count * 4u);
        return e->geometry_primitives;
    }
    /* At least one word, so that an empty draw still binds a block. */
    const uint64_t output_bytes = bound ? (uint64_t)bound * per * 4u : 4u;
    e->geometry_primitives = emup_alloc(e, output_bytes);
    e->geometry_primitives_bytes = emup_clamp(output_bytes);
    return e->geometry_primitives;
}

int glesp_emu_primitive_job(gles_stage_emulation *e, uint32_t input, uint32_t layers,
                            const gles_emu_geometry_jobs *jobs)
{
    const uint32_t code = e->index_type & ~GLES_EMU_INDEX_RESTART;
    const uint32_t size = code ? 1u << (code - 1) : 0u;
    const bool adjacency = input == GLES_PRIM_LINES_ADJACENCY || input == GLES_PRIM_LINE_STRIP_ADJACENCY ||
                           input == GLES_PRIM_TRIANGLES_ADJACENCY || input == GLES_PRIM_TRIANGLE_STRIP_ADJACENCY;
    const uint64_t output = glesp_emu_primitive_output(e, input), draw = output ? glesp_emu_scratch_constants(e) : 0;
    if (!draw)
        return 0;
    uint32_t *words = reinterpret_cast<uint32_t *>((uintptr_t)draw);
    words[1] = e->first_vertex;
    words[2] = e->count;
    uint32_t offset = 0;
    const gles_emu_binding indices = emup_index_input(e, size, &offset);
    const uint32_t fixed = jobs && jobs->fixed_layer_table ? jobs->fixed_layers : 0u;
    /* After tessellation, read on the GPU, the geometry jobs' memory is
     * placed here once the domain's totals are known: the output job's
     * varying table, whose positions and point sizes the tiler job reads
     * (each layer's copy of it), and the work groups of the job zeroing a
     * layered stage's counters (built before this one). */
    const bool in_place = e->tessellation && output == e->index_address;
    const bool heap = in_place && e->geometry_heap && jobs;
    const uint32_t tilers = heap ? (e->geometry_layers ? e->geometry_layers : 1u) : 0u;
    const uint64_t fill = heap ? e->geometry_fill_job : 0u;
    uint64_t varyings = 0;
    uint32_t buffers = 0;
    gles_emu_heap_kind_words kinds = {};
    if (heap) {
        const link_stage_record *stage = glesp_emu_stage_record(e, GLES_RECORD_GEOMETRY, LINK_SLOT_GEOMETRY);
        varyings = gpu_uvec2_get(
            reinterpret_cast<const gpu_compute_job *>((uintptr_t)jobs->output_job)->dcd.secondary_attr_buffer_array_address);
        buffers = varyings && stage && stage->output_buffers ? stage->output_buffer_count : 0u;
        if (!varyings || buffers > GLES_EMU_HEAP_BUFFERS) {
            gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
            return 0;
        }
        kinds = gles_emu_heap_kinds(varyings, stage, buffers,
                                    reinterpret_cast<const gpu_tiler_job *>((uintptr_t)jobs->tiler_job));
    }
    /* Fixed counts of one list under capture, placed in the heap: the
     * capture walks as many indices as the tiler job draws. */
    const bool capture_count = jobs && jobs->capture_count && jobs->capture_vertex_data && !fixed &&
                               jobs->indices_per_invocation;
    const gles_emu_uniform uniforms[] = {
        { "inputPrimitiveType", input },
        { "restartIndex", gles_emu_restart_value(e->index_type) },
        { "ignoreAdjVertices", adjacency ? 0u : 1u },
        { "synthesize_index_buffer", code || e->tessellation ? 0u : 1u },
        { "hasTessellation", e->tessellation },
        { "numLayers", layers },
        { "isLayered", e->layered },
        { "inputIndexSize", size },
        { "inputIndicesOffset", offset },
        { "patchJobs", jobs ? 1u : 0u },
        { "hasCountJob", jobs && jobs->count_job ? 1u : 0u },
        { "stageInvocations", jobs ? jobs->stage_invocations : 0u },
        { "indicesPerInvocation", jobs ? jobs->indices_per_invocation : 0u },
        { "generatedPerPrimitive", e->geometry_generated_per_primitive },
        { "fixedLayers", fixed },
        { "tilerLayers", fixed ? jobs->tiler_layers : 0u },
        { "captureLists", fixed && jobs->capture_lists ? fixed : 0u },
        { "captureCount", capture_count ? 1u : 0u },
        { "indirectCommand", jobs && e->indirect && !e->tessellation ? 1u : 0u },
        { "inPlace", in_place ? 1u : 0u },
        { "ownPrimitives", e->geometry_own_primitives },
        { "geometryHeap", heap ? 1u : 0u },
        { "geometryVertices", e->geometry_vertices_most },
        { "geometryIndices", e->geometry_indices_most },
        { "geometryCounted", e->geometry_draw.counted },
        { "geometryBufferCount", buffers },
        { "geometryBufferKinds", kinds.words[0] },
        { "geometryCountWords", e->geometry_count_words },
        { "geometryTilers", tilers },
        { "geometryFill", fill ? 1u : 0u },
        { "geometryPrimitives", heap ? e->geometry_draw.groups[0] : 0u },
    };
    const gles_emu_vector more = gles_emu_heap_kinds_more("geometryBufferKindsMore", kinds);
    /* Without jobs to patch the job slots see the scratch block, which
     * the program then leaves alone. */
    const gles_emu_binding slots[] = {
        { GLES_EMU_SLOT_GEOMETRY_CONSTANTS, fixed ? jobs->fixed_layer_table : draw, fixed ? 16u + 4u * fixed : 16u },
        { GLES_EMU_SLOT_XFB_LAYERED_INDICES, fixed && jobs->capture_lists ? jobs->capture_lists : draw,
          fixed && jobs->capture_lists ? 12u * fixed : 16u },
        { GLES_EMU_SLOT_XFB_VERTEX_DATA, (fixed && jobs->capture_lists) || capture_count ? jobs->capture_vertex_data : draw,
          (fixed && jobs->capture_lists) || capture_count ? 24u : 16u },
        { GLES_EMU_SLOT_XFB_STATE, jobs ? jobs->driver_words : draw, jobs ? 72u : 16u },
        { GLES_EMU_SLOT_GEOMETRY_STAGE, jobs ? jobs->output_job : draw, jobs ? 40u : 16u },
        { GLES_EMU_SLOT_GEOMETRY_DESCRIPTOR, jobs && jobs->count_job ? jobs->count_job : draw,
          jobs && jobs->count_job ? 40u : 16u },
        { GLES_EMU_SLOT_DRAW_SCRATCH, draw, GLES_EMU_SCRATCH_BYTES },
        { GLES_EMU_SLOT_VERTEX_DESCRIPTOR, jobs ? jobs->tiler_job : draw,
          !jobs                            ? 16u
          : fixed && jobs->tiler_layers    ? jobs->tiler_layers * GPU_TILER_JOB_BYTES
          : heap                           ? tilers * GPU_TILER_JOB_BYTES
                                           : 64u },
        { GLES_EMU_SLOT_GEOMETRY_VARYINGS, buffers ? varyings : draw, buffers ? 16u * buffers : 16u },
        { GLES_EMU_SLOT_PATCH_COUNTS, heap ? e->geometry_heap : draw, 16u },
        { GLES_EMU_SLOT_QUERY_RESULT, e->geometry_generated_per_primitive ? e->query_counter : draw,
          e->geometry_generated_per_primitive ? 4u : 16u },
        { GLES_EMU_SLOT_COUNT_OUTPUT_1, fill ? fill : draw, fill ? GLES_EMU_STAGE_DESCRIPTOR_BYTES : 16u },
        /* The command's own primitives: the list the patch job placed in
         * the heap's region, at the offset it left in the draw record. */
        e->geometry_own_primitives ? gles_emu_binding{ GLES_EMU_SLOT_INDEX_OUTPUT, e->geometry_heap, CFRAME_REGION_SIZE }
                                   : gles_emu_binding{ GLES_EMU_SLOT_INDEX_OUTPUT, output, e->geometry_primitives_bytes },
        indices,
    };
    constexpr uint32_t SLOTS = sizeof(slots) / sizeof(slots[0]);
    return emup_run(e, GLES_INTERNAL_KIND_GEOMETRY_PRIMITIVES, uniforms, sizeof(uniforms) / sizeof(uniforms[0]), slots,
                    code ? SLOTS : SLOTS - 1, 1, &more, 1);
}

int glesp_emu_geometry_starts_job(gles_stage_emulation *e, uint64_t counters, uint64_t starts, uint32_t invocations,
                                  uint32_t layers, const gles_emu_geometry_jobs *jobs)
{
    const uint64_t words = (uint64_t)invocations * ((uint64_t)layers + 1u);
    if (layers == 0) {
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    /* From the heap the counts are the patch job's to size. */
    const bool heap = e->geometry_heap != 0;
    if (words > UINT32_MAX / 4u && !heap) {
        gles_set_error_from_result(e->ctx, 1);
        return 0;
    }
    const uint64_t draw = glesp_emu_scratch_constants(e);
    if (!draw)
        return 0;
    /* Past one block of invocations the counts are summed a block at a
     * time by as many work groups (kind 28), the starts job walks the
     * blocks, and kind 28 again spreads each block's start over its
     * invocations: no single work group walks every invocation. */
    const bool blocked = invocations > GLES_EMU_GEOMETRY_BLOCK_WORDS;
    const uint64_t block_count =
        blocked ? ((uint64_t)invocations + GLES_EMU_GEOMETRY_BLOCK_WORDS - 1u) / GLES_EMU_GEOMETRY_BLOCK_WORDS *
                      ((uint64_t)layers + 1u)
                : 1u;
    const uint64_t blocks = emup_alloc(e, block_count * 16u);
    if (!blocks)
        return 0;
    const uint32_t stage_invocations = jobs && jobs->driver_words ? jobs->stage_invocations : 0u;
    /* From the heap: F and the counts' place are the patch job's (at
     * most `invocations`, for which the blocks are laid out), the
     * capacities those of one invocation. */
    if (heap && (!jobs || !stage_invocations)) {
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    /* From the heap the blocks are laid out for the most invocations the
     * rows (or the heap) allow, far more than most commands make: both
     * jobs then walk only the blocks of the command's F. */
    const uint32_t command_blocks = heap && blocked ? 1u : 0u;
    /* One list under capture, placed in the heap: the capture walks the
     * indices the totals give. */
    const bool capture_count = jobs && jobs->capture_count && jobs->capture_vertex_data && !jobs->capture_lists;
    /* Every uniform each time: the program keeps what an earlier draw set. */
    const gles_emu_uniform uniforms[] = {
        { "invocationCount", invocations },
        { "numLayers", layers },
        { "patchJobs", jobs ? 1u : 0u },
        { "vertexCapacity", heap ? e->geometry_vertices_most : jobs ? jobs->vertex_capacity : 0u },
        { "indexCapacity", heap ? e->geometry_indices_most : jobs ? jobs->index_capacity : 0u },
        { "stageInvocations", stage_invocations },
        { "tilerLayers", jobs ? jobs->tiler_layers : 0u },
        { "captureLists", jobs && jobs->capture_lists ? layers : 0u },
        { "captureCount", capture_count ? 1u : 0u },
        { "blockWords", blocked ? GLES_EMU_GEOMETRY_BLOCK_WORDS : 0u },
        { "heapCounts", heap ? 1u : 0u },
        { "heapBase", (uint32_t)e->geometry_heap },
        { "commandBlocks", command_blocks },
    };
    const uint32_t bytes = heap ? CFRAME_REGION_SIZE : words ? (uint32_t)words * 4u : 4u;
    /* Without jobs to patch the job slots see the scratch block, which
     * the program then leaves alone. */
    const gles_emu_binding slots[] = {
        { GLES_EMU_SLOT_COUNT_SCRATCH, heap ? e->geometry_heap : counters, bytes },
        { GLES_EMU_SLOT_SUMS_64, heap ? e->geometry_heap : starts, bytes },
        { GLES_EMU_SLOT_DRAW_SCRATCH, draw, 16 },
        { GLES_EMU_SLOT_GEOMETRY_STAGE, jobs ? jobs->output_job : draw, jobs ? 32u : 16u },
        { GLES_EMU_SLOT_VERTEX_DESCRIPTOR, jobs ? jobs->tiler_job : draw,
          !jobs ? 16u : jobs->tiler_layers ? jobs->tiler_layers * GPU_TILER_JOB_BYTES : 64u },
        { GLES_EMU_SLOT_XFB_STATE, jobs && jobs->driver_words ? jobs->driver_words : draw,
          jobs && jobs->driver_words ? 72u : 16u },
        { GLES_EMU_SLOT_XFB_LAYERED_INDICES, jobs && jobs->capture_lists ? jobs->capture_lists : draw,
          jobs && jobs->capture_lists ? 12u * layers : 16u },
        { GLES_EMU_SLOT_XFB_VERTEX_DATA, (jobs && jobs->capture_lists) || capture_count ? jobs->capture_vertex_data : draw,
          (jobs && jobs->capture_lists) || capture_count ? 24u : 16u },
        { GLES_EMU_SLOT_SUMS_4096, blocks, emup_clamp(block_count * 16u) },
    };
    constexpr uint32_t SLOTS = sizeof(slots) / sizeof(slots[0]);
    if (!blocked)
        return emup_run(e, GLES_INTERNAL_KIND_GEOMETRY_STARTS, uniforms, sizeof(uniforms) / sizeof(uniforms[0]),
                        slots, SLOTS);
    const gles_emu_binding block_slots[] = {
        slots[0], slots[1], slots[5], slots[SLOTS - 1],
    };
    for (uint32_t emit = 0; emit < 2; ++emit) {
        const gles_emu_uniform block_uniforms[] = {
            { "invocationCount", invocations },
            { "numLayers", layers },
            { "stageInvocations", stage_invocations },
            { "blockWords", GLES_EMU_GEOMETRY_BLOCK_WORDS },
            { "emit", emit },
            { "heapCounts", heap ? 1u : 0u },
            { "heapBase", (uint32_t)e->geometry_heap },
            { "commandBlocks", command_blocks },
        };
        if (!emup_run(e, GLES_INTERNAL_KIND_GEOMETRY_BLOCK_STARTS, block_uniforms,
                      sizeof(block_uniforms) / sizeof(block_uniforms[0]), block_slots,
                      sizeof(block_slots) / sizeof(block_slots[0]), (uint32_t)block_count))
            return 0;
        if (command_blocks)
            e->geometry_block_jobs[emit] = (uint64_t)(uintptr_t)e->list->jobs[e->list->job_count - 1].descriptor;
        if (emit == 0 && !emup_run(e, GLES_INTERNAL_KIND_GEOMETRY_STARTS, uniforms,
                                   sizeof(uniforms) / sizeof(uniforms[0]), slots, SLOTS))
            return 0;
    }
    return 1;
}

const uint32_t *gles_emu_geometry_static_counts(const link_program *program)
{
    return program->gs_stream_table.gpu_va
               ? reinterpret_cast<const uint32_t *>((uintptr_t)program->gs_stream_table.gpu_va)
               : nullptr;
}

int gles_emu_geometry_stage(gles_stage_emulation *e)
{
    const link_program *program = glesp_emu_stage_program(e, GLES_RECORD_GEOMETRY);
    const uint32_t *counts = program ? gles_emu_geometry_static_counts(program) : nullptr;
    /* gl_Layer selects among the layers of a layered framebuffer (and is
     * ignored otherwise): the shader files each primitive's indices in the
     * list of min(layer, LAYER_COUNT), so that list L collects the layers
     * out of range, which are not drawn. */
    const uint32_t layers = program && program->gs_layered ? e->draw_layers : 0u;
    /* Fixed counts in several layers put each layer's indices of every
     * invocation after those of the layers before it: each tiler job then
     * draws its layer's run, and a capture merges the runs back into
     * emission order as it merges counted lists. One layer of a layered
     * framebuffer takes the split too, so that the others stay clear. */
    const uint32_t fixed_layers = counts && (counts[1] > 1 || layers) ? counts[1] : 0u;
    e->geometry_fixed_layers = fixed_layers;
    e->geometry_stream_table = fixed_layers ? program->gs_stream_table.gpu_va : 0u;
    const bool merged_capture = e->xfb && (fixed_layers || (layers && !counts));
    if (!program || !e->driver_words || (merged_capture && !e->xfb_vertex_data)) {
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    uint32_t per = 0;
    uint32_t primitives = gles_emu_geometry_primitive_bound(e->geometry_input, e->count, &per);
    const uint32_t instances = e->instance_count ? e->instance_count : 1u;
    const uint32_t per_primitive = program->gs_invocations ? program->gs_invocations : 1u;
    /* After tessellation, from the heap, the jobs are laid out for no more
     * primitives than the heap could give invocations (as the domain's
     * list read on the GPU holds): the primitive job fails the batch for
     * more (a direct call's list, sized for the largest levels, holds
     * more). */
    if (e->tessellation && e->geometry_heap) {
        const uint32_t most = 1u << (GLES_EMU_GEOMETRY_HEAP_BITS - 2u - glesp_emu_bits(per_primitive));
        primitives = primitives < most ? primitives : most;
    }
    const uint64_t invocations = (uint64_t)primitives * instances * per_primitive;
    /* Counted outputs are bounded by the declared vertices: each vertex
     * takes one index, and strips one restart index after each vertex and
     * at the end. */
    const uint64_t most = program->gs_max_vertices;
    const uint64_t per_vertices = counts ? counts[0] : most;
    const uint64_t per_indices = counts ? counts[2] : program->gs_output_primitive == 1 ? most : 2u * most + 1u;
    /* From the heap the patch job places the memory for the command: the
     * buffers built here (for one invocation) are never written. */
    const uint64_t built = e->geometry_heap ? 1u : invocations;
    const uint64_t vertices = built * per_vertices, indices = built * per_indices;
    cstate_geometry_draw &g = e->geometry_draw;
    g = {};
    e->geometry_layers = layers;
    e->geometry_vertices_most = (uint32_t)(per_vertices < UINT32_MAX ? per_vertices : UINT32_MAX);
    e->geometry_indices_most = (uint32_t)(per_indices < UINT32_MAX ? per_indices : UINT32_MAX);
    e->geometry_count_words = 0;
    e->geometry_fill_job = 0;
    e->geometry_block_jobs[0] = e->geometry_block_jobs[1] = 0;
    if (e->geometry_heap ? e->xfb && (merged_capture || program->gs_layered) : e->geometry_own_primitives) {
        /* The patch or primitive job places a capture's one list (not the
         * lists of layers), and a command's own primitives only with the
         * rest of the heap's memory. */
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    if (primitives == 0 || vertices == 0 || indices == 0 || invocations == 0)
        return 1; /* nothing drawn */
    if (vertices > UINT32_MAX || indices > UINT32_MAX / 4u || (!counts && invocations > UINT32_MAX / 8u)) {
        gles_set_error_from_result(e->ctx, 1);
        return 0;
    }
    /* The primitive job is built with the draw's jobs, which it may patch;
     * it runs where the draw's jobs start. */
    if (!glesp_emu_primitive_output(e, e->geometry_input))
        return 0;
    e->geometry_stage_invocations = per_primitive;
    e->geometry_indices_per_invocation = counts ? counts[2] : 0u;
    /* Primitives a query counts: the count job adds its own; fixed counts
     * make them a number per input primitive, which the primitive job
     * adds for the primitives it writes. */
    if (e->count_primitives && counts) {
        /* An indirect draw read on the GPU: the primitive job multiplies
         * by the command's instances. */
        const uint64_t generated = (uint64_t)counts[3] * (e->indirect ? 1u : instances) * per_primitive;
        if (generated > UINT32_MAX) {
            gles_set_error_from_result(e->ctx, 1);
            return 0;
        }
        e->geometry_generated_per_primitive = (uint32_t)generated;
    }
    const uint64_t output = emup_alloc(e, indices * 4u);
    if (!output)
        return 0;
    if (fixed_layers && e->xfb) {
        e->xfb_list_count = fixed_layers;
        e->xfb_lists = emup_alloc(e, (uint64_t)fixed_layers * 12u);
        if (!e->xfb_lists)
            return 0;
    }
    /* The capture job reads the whole list, of which the jobs may write
     * less (fewer primitives between restart indices, counted outputs):
     * the rest ends no primitive and adds none. From the heap it walks
     * only the indices written (as many as the primitive or starts job
     * counts), from the patch job's claim. */
    if (e->xfb && !e->geometry_heap && !glesp_emu_fill(e, output, indices, UINT32_MAX, 0))
        return 0;
    uint8_t *words = e->driver_words;
    e->geometry_invocations = (uint32_t)invocations;
    if (!counts) {
        /* What the count job counts and the starts the kind-23 job makes
         * of it: a vertex word per invocation, and an index word per
         * invocation for each list (the layers and the one out of range). */
        const uint64_t lists = layers ? (uint64_t)layers + 1u : 1u, bytes = built * (lists + 1u) * 4u;
        if (bytes > UINT32_MAX) {
            gles_set_error_from_result(e->ctx, 1);
            return 0;
        }
        const uint64_t counters = emup_alloc(e, bytes);
        const uint64_t starts = counters ? emup_alloc(e, bytes) : 0;
        if (!starts)
            return 0;
        /* A shader that writes gl_Layer adds to the counter of every list
         * it reaches, framebuffer layered or not. */
        if (program->gs_layered && !glesp_emu_fill(e, counters, bytes / 4u, 0, 0))
            return 0;
        memcpy(words + CMPBE_DRIVER_WORD_GEOMETRY_COUNTERS, &counters, CMPBE_DRIVER_WORD_GEOMETRY_COUNTERS_SIZE);
        memcpy(words + CMPBE_DRIVER_WORD_GEOMETRY_STARTS, &starts, CMPBE_DRIVER_WORD_GEOMETRY_STARTS_SIZE);
        e->geometry_counters = counters;
        e->geometry_starts = starts;
        e->geometry_count_words = (uint32_t)lists + 1u;
        g.counted = 1;
        if (layers && e->xfb) {
            e->xfb_list_count = (uint32_t)lists;
            e->xfb_lists = emup_alloc(e, lists * 12u);
            if (!e->xfb_lists)
                return 0;
        }
    }
    if (e->geometry_heap) {
        /* The rows the command's instances set, as wide as the other
         * fields leave, but for no more invocations than the heap could
         * ever hold (each writes at least a position and an index, and
         * counted ones four words of counts and starts): the starts of
         * counted outputs are laid out for the most. */
        static_assert((1ull << GLES_EMU_GEOMETRY_HEAP_BITS) * 20u > CFRAME_REGION_SIZE &&
                          (1ull << (GLES_EMU_GEOMETRY_HEAP_BITS - 1u)) * 36u > CFRAME_REGION_SIZE,
                      "past the rows, the heap could not hold the invocations");
        const uint32_t used = glesp_emu_bits(per_primitive) + glesp_emu_bits(primitives);
        const uint32_t most = counts ? GLES_EMU_GEOMETRY_HEAP_BITS : GLES_EMU_GEOMETRY_HEAP_BITS - 1u;
        uint32_t bits = used < 32u ? 32u - used : 0u;
        bits = bits < GLES_EMU_GEOMETRY_ROW_BITS ? bits : GLES_EMU_GEOMETRY_ROW_BITS;
        bits = used + bits <= most ? bits : most > used ? most - used : 0u;
        if (bits == 0) {
            gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
            return 0;
        }
        g.row_bits = (uint8_t)bits;
        e->geometry_most = (uint32_t)(((uint64_t)1u << bits) * primitives * per_primitive);
        if (e->geometry_own_primitives) {
            /* Built for one primitive, laid out again for the command's:
             * the most invocations the heap could hold. */
            g.row_bits = 0;
            e->geometry_most = 1u << most;
        }
    }
    g.input = e->geometry_primitives;
    g.input_count = primitives * per;
    g.per_primitive = per;
    g.groups[0] = primitives;
    g.groups[1] = instances;
    g.invocations = per_primitive;
    g.draw_mode = e->primitive; /* the stage's output primitive */
    g.vertices = (uint32_t)vertices;
    g.indices = output;
    g.index_count = (uint32_t)indices;
    g.layers = layers;
    const uint32_t base = 0u - e->vertex_first, stride = instances > 1 ? e->vertex_stride : 0u;
    const uint32_t layer_count = program->gs_layered ? layers : 1u;
    memcpy(words + CMPBE_DRIVER_WORD_GEOMETRY_GROUPS, g.groups, CMPBE_DRIVER_WORD_GEOMETRY_GROUPS_SIZE);
    memcpy(words + CMPBE_DRIVER_WORD_GEOMETRY_VERTEX_BASE, &base, CMPBE_DRIVER_WORD_GEOMETRY_VERTEX_BASE_SIZE);
    memcpy(words + CMPBE_DRIVER_WORD_GEOMETRY_GROUP_STRIDE, &stride, CMPBE_DRIVER_WORD_GEOMETRY_GROUP_STRIDE_SIZE);
    memcpy(words + CMPBE_DRIVER_WORD_INDEX_BUFFER_ADDRESS, &output, CMPBE_DRIVER_WORD_INDEX_BUFFER_ADDRESS_SIZE);
    memcpy(words + CMPBE_DRIVER_WORD_LAYER_COUNT, &layer_count, CMPBE_DRIVER_WORD_LAYER_COUNT_SIZE);
    /* After the fill jobs, which run ahead of the primitive job. */
    e->geometry_first_job = e->list->job_count;
    return 1;
}

namespace {

constexpr uint32_t MOST_JOBS = 32;

/* Moves the jobs built last, from `from` on, in front of job `at`; the
 * jobs between follow them. Waits of the moved jobs on those jobs, which
 * now run after them, are dropped. */
bool emup_move_jobs(cstate_job_list *list, uint32_t from, uint32_t at)
{
    const uint32_t n = list->job_count, moved = n - from;
    if (n > MOST_JOBS || at > from || from > n)
        return false;
    uint32_t map[MOST_JOBS];
    for (uint32_t i = 0; i < n; ++i)
        map[i] = i < at ? i : i < from ? i + moved : at + (i - from);
    for (uint32_t i = from; i < n; ++i)
        for (int32_t &d : list->jobs[i].dependencies)
            if (d >= (int32_t)at && d < (int32_t)from)
                d = -1;
    cstate_job_entry scratch[MOST_JOBS];
    cstate_job_list_reorder(list, map, scratch, n);
    return true;
}

} // namespace

namespace {

/* Fixed counts in several layers with the invocations known here: tiler
 * job l (of e->geometry_layers, 256 bytes apart) draws layer l's run of
 * the index list, or nothing; the capture's records name every run. */
void emup_split_fixed_layers(gles_stage_emulation *e, uint8_t *tiler)
{
    const uint32_t *table = reinterpret_cast<const uint32_t *>((uintptr_t)e->geometry_stream_table);
    const uint32_t n = e->geometry_fixed_layers, F = e->geometry_invocations;
    const cstate_geometry_draw &g = e->geometry_draw;
    /* The sizes were checked against 32 bits: F x every layer's indices
     * is the list's length. */
    for (uint32_t l = 0, before = 0; l < e->geometry_layers; ++l) {
        uint8_t *job = tiler + (size_t)GPU_TILER_JOB_BYTES * l;
        const uint32_t here = l < n ? table[4 + l] : 0u;
        if (here == 0) {
            reinterpret_cast<cframe_job_header *>(job)->type = CFRAME_JOB_NULL;
        } else {
            /* The index address (words 14, 15) and the count less one
             * (word 13), as the GPU-side split sets them. */
            const uint64_t address = g.indices + 4ull * F * before;
            const uint32_t last = F * here - 1u;
            memcpy(job + 56, &address, 8);
            memcpy(job + 52, &last, 4);
        }
        before += here;
    }
    if (!e->xfb_lists)
        return;
    uint32_t *records = reinterpret_cast<uint32_t *>((uintptr_t)e->xfb_lists);
    uint32_t before = 0;
    for (uint32_t l = 0; l < n; ++l) {
        records[3 * l] = F * before;
        records[3 * l + 1] = F * table[4 + l];
        records[3 * l + 2] = 0;
        before += table[4 + l];
    }
    reinterpret_cast<uint32_t *>((uintptr_t)e->xfb_vertex_data)[1] = F * before;
}

} // namespace

uint64_t glesp_emu_alloc(gles_stage_emulation *e, uint64_t bytes)
{
    return emup_alloc(e, bytes);
}

int glesp_emu_run(gles_stage_emulation *e, uint32_t kind, const gles_emu_uniform *uniforms, uint32_t uniform_count,
                  const gles_emu_binding *slots, uint32_t slot_count, uint32_t groups)
{
    return emup_run(e, kind, uniforms, uniform_count, slots, slot_count, groups);
}

const link_program *glesp_emu_stage_program(const gles_stage_emulation *e, uint32_t record)
{
    const gles_program_link_result *r = e->stages ? e->stages->results[record] : nullptr;
    return r && r->instance ? r->instance->program : nullptr;
}

const link_stage_record *glesp_emu_stage_record(const gles_stage_emulation *e, uint32_t record, uint32_t slot)
{
    const gles_program_link_result *r = e->stages ? e->stages->results[record] : nullptr;
    return r && r->instance ? r->instance->stages[slot] : nullptr;
}

bool glesp_emu_move_jobs(cstate_job_list *list, uint32_t from, uint32_t at)
{
    return emup_move_jobs(list, from, at);
}

namespace {

/* The job zeroing the counters the patch job (or, after tessellation,
 * the primitive job) placed in the heap: the count words of every
 * invocation the primitive job's work groups make (the job placing them
 * gives it its work groups). */
int emup_heap_fill_job(gles_stage_emulation *e)
{
    const gles_emu_uniform uniforms[] = {
        { "fillWords", e->geometry_stage_invocations * e->geometry_count_words },
        { "fillValue", 0u },
        { "fillStep", 0u },
        { "heapFill", 1u },
        { "heapBase", (uint32_t)e->geometry_heap },
        { "listOffset", 0u },
    };
    const gles_emu_binding slots[] = {
        { GLES_EMU_SLOT_INDEX_OUTPUT, e->geometry_heap, CFRAME_REGION_SIZE },
        { GLES_EMU_SLOT_XFB_STATE, (uint64_t)(uintptr_t)e->driver_words,
          CMPBE_DRIVER_WORD_GEOMETRY_GROUPS + CMPBE_DRIVER_WORD_GEOMETRY_GROUPS_SIZE },
    };
    return emup_run(e, GLES_INTERNAL_KIND_GEOMETRY_FILL, uniforms, sizeof(uniforms) / sizeof(uniforms[0]), slots,
                    sizeof(slots) / sizeof(slots[0]));
}

/* The last two jobs of the list swapped (neither waits for the other). */
bool emup_swap_last_jobs(cstate_job_list *list)
{
    const uint32_t n = list->job_count;
    if (n < 2 || n > MOST_JOBS)
        return false;
    uint32_t map[MOST_JOBS];
    for (uint32_t i = 0; i < n; ++i)
        map[i] = i;
    map[n - 2] = n - 1;
    map[n - 1] = n - 2;
    cstate_job_entry scratch[MOST_JOBS];
    cstate_job_list_reorder(list, map, scratch, n);
    return true;
}

} // namespace

int gles_emu_geometry_capture_list_job(gles_stage_emulation *e, uint64_t offset_word, uint32_t after)
{
    cstate_job_list *list = e->list;
    const uint32_t capture = list->job_count - 1u;
    if (!e->geometry_heap || !offset_word || list->job_count == 0 || after >= capture) {
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    const gles_emu_uniform uniforms[] = {
        { "fillWords", 0u },
        { "fillValue", 0u },
        { "fillStep", 0u },
        { "heapFill", 0u },
        { "heapBase", (uint32_t)e->geometry_heap },
        { "listOffset", 1u },
    };
    const gles_emu_binding slots[] = {
        { GLES_EMU_SLOT_INDEX_OUTPUT, offset_word, 4u },
        { GLES_EMU_SLOT_XFB_STATE, (uint64_t)(uintptr_t)e->driver_words,
          CMPBE_DRIVER_WORD_INDEX_BUFFER_ADDRESS + CMPBE_DRIVER_WORD_INDEX_BUFFER_ADDRESS_SIZE },
    };
    if (!emup_run(e, GLES_INTERNAL_KIND_GEOMETRY_FILL, uniforms, sizeof(uniforms) / sizeof(uniforms[0]), slots,
                  sizeof(slots) / sizeof(slots[0])))
        return 0;
    /* Ahead of the capture job, which waits for it; it waits for `after`. */
    if (!emup_swap_last_jobs(list)) {
        gles_set_error_from_result(e->ctx, 2);
        return 0;
    }
    if (cstate_job_add_dependency(list, capture + 1u, (int32_t)capture) != 0 ||
        cstate_job_add_dependency(list, capture, (int32_t)after) != 0) {
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    return 1;
}

int gles_emu_geometry_draw_jobs(gles_stage_emulation *e)
{
    cstate_geometry_draw &g = e->geometry_draw;
    cstate_job_list *list = e->list;
    const uint32_t n = list->job_count, first = e->geometry_first_job;
    if (g.output_job >= n || g.tiler_job >= n || g.output_job < first ||
        (g.counted && (g.count_job >= g.output_job || g.count_job < first))) {
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    gles_emu_geometry_jobs jobs = {};
    jobs.output_job = (uint64_t)(uintptr_t)list->jobs[g.output_job].descriptor;
    jobs.tiler_job = (uint64_t)(uintptr_t)list->jobs[g.tiler_job].descriptor;
    jobs.count_job = g.counted ? (uint64_t)(uintptr_t)list->jobs[g.count_job].descriptor : 0u;
    jobs.driver_words = (uint64_t)(uintptr_t)e->driver_words;
    jobs.vertex_capacity = g.vertices;
    jobs.index_capacity = g.index_count;
    jobs.stage_invocations = e->geometry_stage_invocations;
    jobs.indices_per_invocation = e->geometry_indices_per_invocation;
    /* Restart indices make fewer primitives than the draw was sized for,
     * and so do the domain's indices after tessellation (the list's
     * capacity is the bound, the final tessellation job its length) and
     * an indirect command read on the GPU (the jobs are built for the
     * most it may draw); the primitive job then sets the geometry jobs'
     * work groups to the primitives it writes (and to the command's
     * instances). Otherwise the bound is exact. */
    const bool restarted = (e->index_type & GLES_EMU_INDEX_RESTART) != 0 || e->tessellation || e->indirect;
    const bool split = !g.counted && e->geometry_fixed_layers;
    /* One list under capture from the heap: its length is the GPU's. */
    if (e->xfb && e->geometry_heap && !e->xfb_lists && e->xfb_vertex_data) {
        jobs.capture_count = 1;
        jobs.capture_vertex_data = e->xfb_vertex_data;
    }
    if (split && restarted) {
        /* Only the primitive job knows the invocations: it splits. */
        jobs.fixed_layer_table = e->geometry_stream_table;
        jobs.fixed_layers = e->geometry_fixed_layers;
        jobs.tiler_layers = e->geometry_layers;
        jobs.capture_lists = e->xfb_lists;
        jobs.capture_vertex_data = e->xfb_vertex_data;
    }
    /* From the heap, the counters of a stage that writes gl_Layer are
     * zeroed on the GPU, after the primitive job (which counts the work
     * groups they are laid out for) and before the count job. After
     * tessellation the primitive job places them and sizes the fill job
     * too: that one is built first, so that the primitive job binds it,
     * and then runs after it. */
    const link_program *program = glesp_emu_stage_program(e, GLES_RECORD_GEOMETRY);
    const bool fill = e->geometry_heap && g.counted && program && program->gs_layered;
    const bool fill_first = fill && e->tessellation;
    if (fill_first) {
        if (!emup_heap_fill_job(e))
            return 0;
        e->geometry_fill_job = (uint64_t)(uintptr_t)list->jobs[list->job_count - 1].descriptor;
    }
    if (!glesp_emu_primitive_job(e, e->geometry_input, 1, restarted ? &jobs : nullptr))
        return 0;
    if (fill_first && !emup_swap_last_jobs(list)) {
        gles_set_error_from_result(e->ctx, 2);
        return 0;
    }
    if (split && !restarted)
        emup_split_fixed_layers(e, list->jobs[g.tiler_job].descriptor);
    const uint32_t fill_job = first + (list->job_count - n) - (fill_first ? 1u : 0u); /* once moved */
    if (fill && !fill_first && !emup_heap_fill_job(e))
        return 0;
    const uint32_t moved = list->job_count - n;
    if (!emup_move_jobs(list, n, first)) {
        gles_set_error_from_result(e->ctx, 2);
        return 0;
    }
    if (fill) {
        e->geometry_fill_job = (uint64_t)(uintptr_t)list->jobs[fill_job].descriptor;
        if (cstate_job_add_dependency(list, fill_job, (int32_t)fill_job - 1) != 0 ||
            cstate_job_add_dependency(list, g.count_job + moved, (int32_t)fill_job) != 0) {
            gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
            return 0;
        }
    }
    g.output_job += moved;
    g.tiler_job += moved;
    if (e->tessellation) {
        /* It runs after the final tessellation job, before the evaluation
         * job. */
        e->tess_draw.evaluation_job += moved;
        if (first == 0 || cstate_job_add_dependency(list, first, (int32_t)first - 1) != 0) {
            gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
            return 0;
        }
    }
    if (!g.counted)
        return 1;
    g.count_job += moved;
    if (!restarted)
        jobs.driver_words = 0; /* F is the CPU's */
    jobs.tiler_layers = e->geometry_layers;
    jobs.capture_lists = e->xfb_lists;
    jobs.capture_vertex_data = e->xfb_vertex_data;
    const uint32_t lists = e->geometry_layers ? e->geometry_layers + 1u : 1u;
    const uint32_t starts = list->job_count, at = g.output_job;
    /* From the heap, the most invocations the rows allow. */
    uint32_t invocations = e->geometry_invocations;
    if (e->geometry_heap)
        invocations = e->geometry_most;
    if (!glesp_emu_geometry_starts_job(e, e->geometry_counters, e->geometry_starts, invocations, lists,
                                       &jobs))
        return 0;
    /* The starts jobs were built last; they run one after another between
     * the count job and the output job, which waits for the last of them
     * in place of the count job. */
    const uint32_t built = list->job_count - starts;
    if (!emup_move_jobs(list, starts, at)) {
        gles_set_error_from_result(e->ctx, 2);
        return 0;
    }
    for (int32_t &d : list->jobs[at + built].dependencies)
        if (d == (int32_t)g.count_job)
            d = (int32_t)(at + built - 1);
    bool linked = cstate_job_add_dependency(list, at, (int32_t)g.count_job) == 0;
    for (uint32_t j = at + 1; j <= at + built; ++j)
        linked = linked && cstate_job_add_dependency(list, j, (int32_t)j - 1) == 0;
    if (!linked) {
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    g.output_job = at + built;
    g.tiler_job += built;
    return 1;
}

gles_emu_heap_kind_words gles_emu_heap_kinds(uint64_t table, const link_stage_record *stage, uint32_t count,
                                                 const gpu_tiler_job *tiler)
{
    const bool point_sizes = tiler && (tiler->shared_primitive_data.primitive_flags >> 11 & 3u) != 0;
    gles_emu_heap_kind_words kinds = {};
    for (uint32_t i = 0; i < count && i < GLES_EMU_HEAP_BUFFERS; ++i) {
        uint32_t size;
        memcpy(&size, reinterpret_cast<const uint8_t *>((uintptr_t)table) + 16u * i + 12u, 4);
        uint32_t place = GLES_EMU_HEAP_NONE;
        switch (stage->output_buffers[i].kind) {
        case 0: place = GLES_EMU_HEAP_POSITIONS; break;
        case 1: place = point_sizes ? GLES_EMU_HEAP_POINT_SIZES : GLES_EMU_HEAP_PER_SLOT; break;
        case 2: case 9: case 16: place = GLES_EMU_HEAP_PER_SLOT; break;
        case 11: case 12: case 15: place = GLES_EMU_HEAP_PER_INSTANCE; break;
        default: break; /* placed by no count, or not given memory */
        }
        kinds.words[i / 8u] |= (size ? place : GLES_EMU_HEAP_NONE) << (4u * (i % 8u));
    }
    return kinds;
}

gles_emu_vector gles_emu_heap_kinds_more(const char *name, const gles_emu_heap_kind_words &kinds)
{
    static_assert(GLES_EMU_HEAP_KIND_WORDS == 5, "one uvec4 past the first word");
    return { name, 4u, { kinds.words[1], kinds.words[2], kinds.words[3], kinds.words[4] } };
}

int glesp_emu_fill_job(gles_stage_emulation *e, uint64_t address, uint64_t words, uint32_t value, uint32_t step)
{
    if (words == 0)
        return 1;
    /* The slot's size is 32 bits of bytes. */
    if (words > UINT32_MAX / 4u) {
        gles_set_error_from_result(e->ctx, 1);
        return 0;
    }
    constexpr uint32_t GROUP_WORDS = 256; /* as the program has it */
    const gles_emu_uniform uniforms[] = {
        { "fillWords", (uint32_t)words },
        { "fillValue", value },
        { "fillStep", step },
        { "heapFill", 0u },
        { "listOffset", 0u },
    };
    const gles_emu_binding slots[] = {
        { GLES_EMU_SLOT_INDEX_OUTPUT, address, (uint32_t)words * 4u },
    };
    return emup_run(e, GLES_INTERNAL_KIND_GEOMETRY_FILL, uniforms, sizeof(uniforms) / sizeof(uniforms[0]), slots, 1,
                    (uint32_t)((words + GROUP_WORDS - 1) / GROUP_WORDS));
}

int glesp_emu_fill(gles_stage_emulation *e, uint64_t address, uint64_t words, uint32_t value, uint32_t step)
{
    if (words > GLES_EMU_CPU_FILL_WORDS)
        return glesp_emu_fill_job(e, address, words, value, step);
    uint32_t *w = reinterpret_cast<uint32_t *>((uintptr_t)address);
    if (step == 0 && (value == 0 || value == UINT32_MAX)) {
        memset(w, value ? 0xFF : 0, (size_t)words * 4u);
    } else {
        for (uint32_t i = 0; i < (uint32_t)words; ++i)
            w[i] = value + step * i;
    }
    return 1;
}

uint64_t glesp_emu_scratch_constants(gles_stage_emulation *e)
{
    if (!e->scratch_constants && (e->scratch_constants = emup_alloc(e, GLES_EMU_SCRATCH_BYTES)) != 0)
        memset(reinterpret_cast<void *>((uintptr_t)e->scratch_constants), 0, GLES_EMU_SCRATCH_BYTES);
    return e->scratch_constants;
}

uint64_t glesp_emu_patch_records(gles_stage_emulation *e)
{
    const uint64_t n = (uint64_t)e->patch_count * e->instance_count;
    if (!e->patch_records && n)
        e->patch_records = emup_alloc(e, n * 16u);
    return e->patch_records;
}

uint64_t glesp_emu_tess_counts(gles_stage_emulation *e)
{
    if (!e->tess_counts && (e->tess_counts = emup_alloc(e, 32)) != 0)
        memset(reinterpret_cast<void *>((uintptr_t)e->tess_counts), 0, 32);
    return e->tess_counts;
}

int glesp_emu_tess_scan_jobs(gles_stage_emulation *e, uint64_t heap)
{
    /* An indirect draw read on the GPU counts every record it was built
     * for: the domain jobs leave those past the command empty. */
    const uint64_t patches = (uint64_t)e->patch_count * e->instance_count;
    if (patches == 0)
        return 1; /* no whole patch: nothing to count */
    if (patches > UINT32_MAX) {
        gles_set_error_from_result(e->ctx, 1);
        return 0;
    }
    const uint32_t n = (uint32_t)patches, g64 = (n - 1) / 64 + 1, g4096 = (n - 1) / 4096 + 1;
    const uint64_t counts = glesp_emu_tess_counts(e), records = counts ? glesp_emu_patch_records(e) : 0;
    const uint64_t draw = records ? glesp_emu_scratch_constants(e) : 0;
    const uint64_t groups = draw ? emup_alloc(e, (uint64_t)g64 * 16u) : 0;
    const uint64_t blocks = groups ? emup_alloc(e, (uint64_t)g4096 * 16u) : 0;
    if (!blocks)
        return 0;
    /* The outputs' table entries, up to GLES_EMU_HEAP_BUFFERS (the kinds'
     * words); with a geometry stage after the domain there is no tiler
     * job to write. */
    const bool geometry = e->geometry != 0;
    const uint32_t outputs = heap && e->tess_evaluation_job && (e->tess_tiler_job || geometry) && e->tess_output_table
                                 ? e->tess_output_count : 0u;
    if (outputs > GLES_EMU_HEAP_BUFFERS) {
        gles_set_error(e->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    /* From the heap the patch job writes the counts (none until then). */
    const bool placed = heap && e->tess_heap_records;
    const uint32_t words[4] = { gles_state_get_patch_vertices(e->ctx), placed ? 0u : n, placed ? 0u : g64,
                                placed ? 0u : g4096 };
    memcpy(reinterpret_cast<void *>((uintptr_t)counts), words, sizeof(words));
    const gles_emu_binding slots[] = {
        { GLES_EMU_SLOT_PATCH_COUNTS, counts, 32 },
        { GLES_EMU_SLOT_COUNT_SCRATCH, placed ? heap : records, placed ? CFRAME_REGION_SIZE : emup_clamp((uint64_t)n * 16u) },
        { GLES_EMU_SLOT_DRAW_SCRATCH, draw, 16 },
        { GLES_EMU_SLOT_SUMS_64, placed ? heap : groups, placed ? CFRAME_REGION_SIZE : emup_clamp((uint64_t)g64 * 16u) },
        { GLES_EMU_SLOT_SUMS_4096, placed ? heap : blocks, placed ? CFRAME_REGION_SIZE : emup_clamp((uint64_t)g4096 * 16u) },
        /* The third job's heap and the evaluation stage's outputs placed
         * there; bound to memory either way. */
        { GLES_EMU_SLOT_INDEX_OUTPUT, heap ? heap : counts, 16 },
        { GLES_EMU_SLOT_GEOMETRY_VARYINGS, outputs ? e->tess_output_table : counts, outputs ? 16u * outputs : 16u },
        { GLES_EMU_SLOT_GEOMETRY_STAGE, outputs ? e->tess_evaluation_job : counts, outputs ? 4u * 22u : 16u },
        { GLES_EMU_SLOT_VERTEX_DESCRIPTOR, outputs && e->tess_tiler_job ? e->tess_tiler_job : counts,
          outputs && e->tess_tiler_job ? 4u * 38u : 16u },
    };
    /* Every uniform each time: the program keeps what an earlier draw set. */
    const gles_emu_uniform uniforms[] = {
        { "heapDomain", heap ? 1u : 0u },
        { "outputBufferCount", outputs },
        { "outputBufferKinds", outputs ? e->tess_output_kinds.words[0] : 0u },
        { "geometryOutput", outputs && geometry ? 1u : 0u },
        { "heapRecords", placed ? 1u : 0u },
        { "heapBase", (uint32_t)heap },
    };
    const gles_emu_vector more =
        gles_emu_heap_kinds_more("outputBufferKindsMore", outputs ? e->tess_output_kinds : gles_emu_heap_kind_words{});
    /* Groups of 4096 summed, then each group of 64 given its start, then
     * each patch its own. */
    const struct {
        uint32_t kind, groups;
    } jobs[] = {
        { GLES_INTERNAL_KIND_TESS_COUNT_BLOCKS, g4096 },
        { GLES_INTERNAL_KIND_TESS_COUNT_GROUPS, n },
        { GLES_INTERNAL_KIND_TESS_COUNT_PATCHES, g64 },
    };
    /* All three when the patch job sets the counts: it writes each job's
     * work groups. */
    for (uint32_t i = g64 <= 1 && !placed ? 2u : 0u; i < 3; ++i) {
        if (!emup_run(e, jobs[i].kind, uniforms, sizeof(uniforms) / sizeof(uniforms[0]), slots,
                      sizeof(slots) / sizeof(slots[0]), jobs[i].groups, &more, 1))
            return 0;
        e->tess_count_jobs[1 + i] = (uint64_t)(uintptr_t)e->list->jobs[e->list->job_count - 1].descriptor;
    }
    return 1;
}
