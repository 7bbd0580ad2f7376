/* Draw calls: every glDraw* entry ends in glesp_draw, which validates the
 * call against the framebuffer, vertex array, program and transform
 * feedback, works out the primitive kind and counts, lets the state the
 * draw reads prepare itself and list its resources, has the descriptor
 * builder write the draw's jobs and commits them with their resources to
 * the draw framebuffer's frame manager. Nothing is submitted here.
 *
 * An indirect draw whose command the GPU is still writing reads it on the
 * GPU: its jobs are built for the most the vertex buffers hold and a patch
 * job ahead of them writes the command's counts into them (no wait); when
 * nothing bounds its vertices or instances within that, the patch job
 * places its varyings for the command in the batch's varying heap (an
 * overflow draws nothing and fails the batch: GL_OUT_OF_MEMORY at the
 * next glFinish); adjacency is rewritten on the GPU first (its list
 * placed in the heap for the command unless the jobs hold the varyings
 * and the buffers bound it within 2^20 indices), tessellation
 * built for the most patches (its domain's points, indices, control and
 * evaluation outputs, patch records and sums placed in the heap for the
 * command, whose instances then need no bound; arrays whose vertices
 * nothing bounds have every count laid out for the command's own
 * patches), a
 * geometry stage for the most primitives
 * (its primitive job reading the command the patch job hands it; with
 * instances nothing bounds, its outputs placed in the heap too, and with
 * arrays whose vertices nothing bounds its input primitives, the jobs
 * built for one and laid out again for the command's). Other
 * indirect draws, and those the patch cannot serve (transform feedback),
 * read the command on the CPU (after the GPU's pending writes to it) and
 * draw it as the direct call it stands for. Adjacency primitives without a
 * geometry stage are drawn from the indices an internal job rewrites
 * ahead of the draw. The primitives of a draw are counted on the CPU for
 * a generated-primitives query, those of restarted indices by an internal
 * job on the GPU. Tessellation and geometry stages run as compute jobs
 * between the vertex and tiler jobs (a multiview framebuffer refuses them
 * first). A draw whose pass does not exist is refused with "execution
 * failed": it is never drawn without it. */
#include <stddef.h>
#include <string.h>

#include "cmpbe/zuno_cmpbe.h"
#include "gles/linker/src/zuno_link_program.h"
#include "gles/src/zuno_gles1_programs.h"
#include "gles/src/zuno_gles_buffer_priv.h"
#include "gles/src/zuno_gles_draw.h"
#include "gles/src/zuno_gles_index_range.h"
#include "gles/src/zuno_gles_internal_programs.h"
#include "gles/src/zuno_gles_stage_emulation.h"
#include "gles/src/zuno_gles_xfb_capture.h"

namespace {

enum : uint32_t {
    MSG_PRIMCOUNT_NEGATIVE = 18,
    MSG_COUNT_NEGATIVE = 17,
    MSG_MODE = 28,
    MSG_TYPE = 29,
    MSG_INVALID_FRAMEBUFFER = 95,
    MSG_FIRST_NEGATIVE = 102,
    MSG_OFFSET_NEGATIVE = 103,
    MSG_OFFSET_BEYOND = 105,
    MSG_END_BELOW_START = 155,
    MSG_OFFSET_ALIGNMENT = 208,
    MSG_INDIRECT_UNBOUND = 274,
    MSG_ATTRIBUTES_UNBACKED = 276,
    MSG_DEFAULT_VAO_INDIRECT = 277,
    MSG_INDEX_BUFFER_UNBOUND = 278,
    MSG_TESS_ENABLED = 294,
    MSG_TESS_DISABLED = 295,
    MSG_MULTIVIEW_FEEDBACK = 300,
    MSG_MULTIVIEW_TESSELLATION = 301,
    MSG_MULTIVIEW_GEOMETRY = 302,
    MSG_MULTIVIEW_TIMER = 303,
    MSG_MULTIVIEW_VIEWS = 306,
};

/* Context draw-flag bit passed on to the job as 0x10000000. */
constexpr uint32_t DRAW_FLAG_PASS_ON = 1u << 8;
/* Request flags: indexed draws' element request, non-indexed draws, and
 * the bit added unless sample shading is on. */
constexpr uint32_t REQUEST_ELEMENTS = 0x20u;
constexpr uint32_t REQUEST_ARRAYS = 0x800u;
constexpr uint32_t REQUEST_NO_SAMPLE_SHADING = 0x40000u;
constexpr uint32_t INDEX_RESTART = 8u;
/* A draw's jobs; the most are a tessellated draw's read on the GPU with a
 * geometry stage after it: vertex, control, the domain job twice, three
 * counting jobs, the final and primitive jobs, evaluation, the geometry
 * jobs and the patch job in front. */
constexpr uint32_t DRAW_LIST_JOBS = 24u;
/* The counting job's driver-constant slot of the draw's index data. */
constexpr uint32_t INDEX_DATA_SLOT = 1u;
/* An indirect draw read on the GPU is built for at most this many padded
 * vertex-job invocations (its varyings' memory) and instances. */
constexpr uint32_t INDIRECT_INVOCATIONS = 1u << 16;
constexpr uint32_t INDIRECT_INSTANCES = 256;
constexpr uint32_t ARRAYS_COMMAND_BYTES = 16;
constexpr uint32_t ELEMENTS_COMMAND_BYTES = 20;
/* The patch job's slot of the batch's varying heap (its 16-byte header),
 * and the most varying buffers of a stage it places there. */
constexpr uint32_t VARYING_HEAP_SLOT = 16u;
constexpr uint32_t HEAP_BUFFERS = GLES_EMU_HEAP_BUFFERS;
/* The patch job's slot of the tiler jobs of instances 1 on, when the
 * fragment stage runs per instance, and the most such tiler jobs (of
 * every view) an indirect draw read on the GPU is built with: the draw's
 * list holds a few more. Past them the jobs are built for two instances,
 * their varyings from the heap, and the patch job copies the tiler jobs
 * of the command's further instances there. */
constexpr uint32_t INSTANCE_TILERS_SLOT = 61u;
constexpr uint32_t PER_INSTANCE_TILERS = 8u;
/* The patch job's slots of a tessellated draw's domain and counting jobs
 * (five in a row), whose work groups it sets when their records come from
 * the heap. */
constexpr uint32_t TESS_COUNT_JOB_SLOTS = 31u;
/* The patch job's slot of the job zeroing a layered geometry stage's
 * counters in the heap, whose work groups it sets. */
constexpr uint32_t GEOMETRY_FILL_JOB_SLOT = 10u;
/* The patch job's slots of the two runs of a counted geometry stage's
 * block starts job, whose work groups it sets. */
constexpr uint32_t GEOMETRY_BLOCK_JOB_SLOTS = 36u;
/* The patch job's slot of the heap's whole region, into which it writes
 * the control stage's vertex numbers for a command's own patches. */
constexpr uint32_t HEAP_REGION_SLOT = 39u;
/* The most patches (of every instance) a tessellated draw read on the GPU
 * is built for when a geometry stage follows the domain but its lists
 * cannot come from the batch's varying heap (the control stage's record
 * names no entries for them): its jobs are then sized on the CPU for the
 * largest levels of each. */
constexpr uint32_t INDIRECT_PATCHES = 64u;
/* The most indices (or vertices) an adjacency command read on the GPU has
 * its 32-bit list, twice as many, sized for (past them, or with varyings
 * from the heap, the list is placed in the heap for the command). */
constexpr uint32_t INDIRECT_ADJACENCY = 1u << 20;
/* The most vertices the geometry stage of an indirect draw read on the
 * GPU may emit, which its jobs' memory is sized for. */
constexpr uint64_t INDIRECT_GEOMETRY_VERTICES = 1u << 20;

/* One row of the primitive-mode table: the primitive kind, vertices per
 * primitive, and whether primitives share no vertices. */
struct mode_row {
    uint8_t kind;
    uint8_t vertices;
    uint8_t independent;
};

constexpr mode_row MODES[] = {
    /* GL_POINTS */ { 1, 1, 1 },
    /* GL_LINES */ { 2, 2, 1 },
    /* GL_LINE_LOOP */ { 6, 2, 0 },
    /* GL_LINE_STRIP */ { 4, 2, 0 },
    /* GL_TRIANGLES */ { 8, 3, 1 },
    /* GL_TRIANGLE_STRIP */ { 10, 3, 0 },
    /* GL_TRIANGLE_FAN */ { 12, 3, 0 },
    {}, {}, {},
    /* GL_LINES_ADJACENCY */ { 3, 4, 1 },
    /* GL_LINE_STRIP_ADJACENCY */ { 5, 4, 0 },
    /* GL_TRIANGLES_ADJACENCY */ { 9, 6, 1 },
    /* GL_TRIANGLE_STRIP_ADJACENCY */ { 11, 6, 0 },
};
static_assert(sizeof(MODES) / sizeof(MODES[0]) == GL_PATCHES, "one row per mode below GL_PATCHES");

/* The tiler draws adjacency kinds as the plain kind the emulation makes. */
constexpr uint8_t TILER_KINDS[13] = { 0, 1, 2, 2, 4, 2, 6, 0, 8, 8, 10, 8, 12 };

struct draw_call {
    GLenum mode;
    int32_t first;
    int32_t count;
    uint32_t instances;
    GLenum type;
    const void *indices; /* or the indirect offset */
    uint32_t start, end;
    int32_t base_vertex;
    bool ranged, indexed, indirect;
};

bool is_adjacency(uint32_t kind)
{
    return kind == 3 || kind == 5 || kind == 9 || kind == 11;
}

bool is_strip(uint32_t kind)
{
    return kind == 4 || kind == 6 || kind == 10 || kind == 12;
}

/* Index kind of a type (0 for none), + 8 with fixed-index restart. */
uint32_t index_kind(gles_context *ctx, GLenum type)
{
    const uint32_t kind = type == GL_UNSIGNED_BYTE ? 1u : type == GL_UNSIGNED_SHORT ? 2u : type == GL_UNSIGNED_INT ? 3u : 0u;
    if (kind != 0 && (ctx->capabilities & GLES_CAP_PRIMITIVE_RESTART))
        return kind + INDEX_RESTART;
    return kind;
}

/* Tessellation or geometry draws: the mode must suit the stages. */
int check_stage_mode(gles_context *ctx, const gles_stage_record &r, GLenum mode)
{
    if (!r.results[GLES_RECORD_VERTEX])
        return 1;
    if (mode == GL_PATCHES && !r.has_tess_evaluation) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_TESS_DISABLED);
        return 0;
    }
    if (mode != GL_PATCHES && r.has_tess_evaluation) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_TESS_ENABLED);
        return 0;
    }
    /* A geometry stage after tessellation takes the primitives the domain
     * makes: points in point mode, lines of isolines, else triangles (the
     * program's input codes 5, 2 and 4). */
    const gles_program_link_result *g = r.results[GLES_RECORD_GEOMETRY];
    const gles_program_link_result *e = r.results[GLES_RECORD_TESS_EVALUATION];
    if (mode == GL_PATCHES && g && g->instance && e && e->instance) {
        const link_program *t = e->instance->program;
        const uint32_t made = t->tes_point_mode ? 5u : t->tes_primitive_mode == 1 ? 2u : 4u;
        if (g->instance->program->gs_input_primitive != made) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_MODE);
            return 0;
        }
    }
    return 1;
}

/* The kind a geometry or tessellation stage hands the tiler. */
uint32_t stage_output_kind(const gles_stage_record &r, uint32_t kind)
{
    if (const gles_program_link_result *g = r.results[GLES_RECORD_GEOMETRY]) {
        /* The program's output code: 1 points, 2 line strips, 3 triangle strips. */
        const uint32_t out = g->instance ? g->instance->program->gs_output_primitive : 3u;
        return out == 1 ? 1u : out == 2 ? 4u : 10u;
    }
    if (const gles_program_link_result *e = r.results[GLES_RECORD_TESS_EVALUATION]) {
        /* Points, isolines (layout code 1) or triangles. */
        const link_program *p = e->instance ? e->instance->program : nullptr;
        return !p || p->tes_point_mode ? 1u : p->tes_primitive_mode == 1 ? 2u : 8u;
    }
    return kind;
}

/* The mode transform feedback sees of a geometry or tessellation stage's
 * output kind: its primitives are captured one by one, strips as the
 * lines or triangles they make. */
GLenum stage_output_mode(uint32_t kind)
{
    return kind == 1    ? GL_POINTS
           : kind == 2  ? GL_LINES
           : kind == 4  ? GL_LINE_STRIP
           : kind == 10 ? GL_TRIANGLE_STRIP
                        : GL_TRIANGLES;
}

/* Multiview draws: 1 with the request's views in *views. */
int check_multiview(gles_context *ctx, const gles_stage_record &r, bool tessellation, bool geometry,
                    uint32_t *views)
{
    const gles_framebuffer *fb = ctx->fb.draw;
    *views = 1;
    if (!fb || fb->view_count <= 1)
        return 1;
    uint32_t declared = 1;
    if (const gles_program_link_result *v = r.results[GLES_RECORD_VERTEX])
        if (v->instance && v->instance->program->num_views)
            declared = v->instance->program->num_views;
    uint32_t message = 0;
    if (geometry)
        message = MSG_MULTIVIEW_GEOMETRY;
    else if (ctx->draw_flags & GLES_DRAW_FLAG_XFB_ACTIVE)
        message = MSG_MULTIVIEW_FEEDBACK;
    else if (tessellation)
        message = MSG_MULTIVIEW_TESSELLATION;
    else if (ctx->draw_flags & GLES_DRAW_FLAG_TIMER_QUERY)
        message = MSG_MULTIVIEW_TIMER;
    else if (declared != fb->view_count)
        message = MSG_MULTIVIEW_VIEWS;
    if (message) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, message);
        return 0;
    }
    *views = fb->view_count;
    return 1;
}

/* The primitives `count` vertices of primitive kind `kind` make (counts
 * below one primitive are 0 by now). */
uint64_t primitives_of(uint32_t kind, uint32_t count)
{
    switch (kind) {
    case 1: return count;
    case 2: return count / 2;
    case 4: return count - 1;
    case 6: return count;
    case 8: return count / 3;
    case 3: return count / 4;
    case 5: return count - 3;
    case 9: return count / 6;
    case 11: return (count - 4) / 2;
    default: return count - 2; /* strips and fans */
    }
}

/* The primitives of one run of `n` vertices between restart indices: a
 * run too short for one primitive has none. */
uint64_t run_primitives(uint32_t kind, uint32_t n)
{
    const uint32_t least = kind == 1                             ? 1u
                           : kind == 2 || kind == 4 || kind == 6 ? 2u
                           : kind == 3 || kind == 5              ? 4u
                           : kind == 9 || kind == 11             ? 6u
                                                                 : 3u;
    return n < least ? 0 : primitives_of(kind, n);
}

/* The primitives of `count` client indices of `size` bytes, each restart
 * index ending a run. */
uint64_t restarted_primitives(uint32_t kind, const uint8_t *in, uint32_t size, uint32_t count, uint32_t restart)
{
    uint64_t total = 0;
    uint32_t run = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index = 0;
        memcpy(&index, in + (size_t)i * size, size); /* little-endian */
        if (index == restart) {
            total += run_primitives(kind, run);
            run = 0;
        } else {
            ++run;
        }
    }
    return total + run_primitives(kind, run);
}

/* The primitives a draw over restarted indices generates, for the active
 * GL_PRIMITIVES_GENERATED query: from an element buffer a job of the
 * counting program adds them to the query's counter on the GPU (the
 * indices may still be being written there); client indices are counted
 * here into *cpu_count. 1, or 0 after recording the error. */
int glesp_draw_count_primitives_generated(gles_context *ctx, cstate_job_list *list, uint32_t kind,
                                          uint32_t index_kind, const void *indices, uint32_t count,
                                          uint32_t instances, uint64_t *cpu_count)
{
    const uint32_t size = 1u << ((index_kind & ~INDEX_RESTART) - 1);
    const uint32_t restart = gles_emu_restart_value(index_kind);
    gles_buffer_instance *elements = ctx->vertex.bound->element_buffer;
    if (!elements) {
        *cpu_count = (uint64_t)instances * restarted_primitives(kind, static_cast<const uint8_t *>(indices), size,
                                                                count, restart);
        return 1;
    }
    /* The draw's preparation has checked that the indices lie in the
     * buffer; the block starts at the 64-byte boundary below them. */
    const uint64_t address = gles_buffer_gpu_address(elements) + (uint64_t)(uintptr_t)indices;
    const uint32_t offset = (uint32_t)(address & 63u);
    const uint64_t bytes = (offset + (uint64_t)count * size + 3u) & ~(uint64_t)3u;
    const gles_emu_uniform uniforms[] = {
        { "inputIndicesCount", count },  { "instancesCount", instances }, { "inputPrimitiveType", kind },
        { "restartIndex", restart },     { "inputIndexSize", size },      { "inputIndicesOffset", offset },
    };
    const gles_emu_binding slots[] = {
        { INDEX_DATA_SLOT, address - offset, bytes > UINT32_MAX ? UINT32_MAX : (uint32_t)bytes },
        { GLES_EMU_SLOT_QUERY_RESULT, gles_query_generated_counter_address(ctx), gles_query_generated_counter_size(ctx) },
    };
    gles_emu_job job = {};
    job.kind = GLES_INTERNAL_KIND_COUNT_PRIMITIVES;
    job.uniforms = uniforms;
    job.uniform_count = sizeof(uniforms) / sizeof(uniforms[0]);
    job.slots = slots;
    job.slot_count = sizeof(slots) / sizeof(slots[0]);
    job.memory = ctx->draw_state.frame_memory;
    uint32_t index = 0;
    *cpu_count = 0;
    return gles_emu_run_job(ctx, job, list, &index);
}

/* A set-up that is not built: the draw is dropped, never made without it. */
void refuse_unbuilt(gles_context *ctx)
{
    gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
}

void glesp_draw_indirect_on_cpu(gles_context *ctx, GLenum mode, GLenum type, const void *indirect);

/* What an indirect draw reads its command with. */
enum indirect_read { READ_ON_CPU, READ_ON_GPU, READ_FAILED };

/* Where the varyings of an indirect draw read on the GPU go: the memory
 * the jobs were built with, or the batch's varying heap, placed by the
 * patch job for the command (keeping the padded count the jobs were
 * built for, or padding the command's own vertices when nothing bounds
 * them). */
enum varying_place : uint32_t { VARYINGS_BUILT = 0, VARYINGS_HEAP = 1, VARYINGS_HEAP_PADDED = 2 };

/* The most an indirect draw read on the GPU is built for. */
struct indirect_bounds {
    gles_buffer_instance *buffer, *elements;
    uint64_t command; /* GPU address */
    uint32_t vertices, instances; /* what the jobs are laid out for */
    uint32_t most_instances;      /* what a command may draw */
    uint32_t indices, index_kind; /* the element buffer's indices, the draw's index kind */
    uint32_t kind;                /* primitive kind */
    uint32_t attributes;          /* the vertex stage's attribute count */
    bool count_primitives;        /* into the active GL_PRIMITIVES_GENERATED query */
    bool per_instance;            /* a tiler job an instance (the fragment stage's) */
    uint32_t views;               /* tiler jobs a view each */
    varying_place varyings;
    uint64_t heap;                      /* the heap's header (GPU address) */
    const link_stage_record *vertex;    /* whose output buffers the heap takes */
    /* Tessellated: the vertices of a patch (0: not tessellated), the
     * patches an instance is built for, the control job, and where the
     * domain jobs read the command's patches and instances. */
    uint32_t patch_vertices, patches;
    bool own_patches; /* arrays of padded varyings: patches = the command's */
    const uint8_t *control_job;
    uint64_t drawn_patches;
    /* Its domain drawn from the heap (its region, GPU address; 0: not),
     * the patch job places the control stage's outputs there too: the
     * stage's output vertices a patch. */
    uint64_t tess_heap;
    uint32_t tess_invocations;
    /* And the patch records and counting sums: the counts record and the
     * domain and counting jobs it sets (GPU addresses). */
    uint64_t tess_counts;
    uint64_t tess_count_jobs[5];
    /* Indexed: the control stage (whose consumer varyings follow the
     * vertex job's in its varying table) and the draw's driver words. */
    const link_stage_record *control;
    uint64_t driver_words;
    /* Adjacency: the 32-bit list the rewrite job makes of the command
     * (GPU address; 0: none), which the patch job then reads; placed by
     * the rewrite job in the heap for the command's own count (the jobs'
     * varyings from the heap, or more indices or vertices than a list
     * sized for them could take), the list is the heap's whole region. */
    uint64_t index_list;
    bool adjacency_heap;
    /* A geometry stage without tessellation: the primitive job's draw
     * record, where the patch job writes the command's first and count
     * (GPU address), and the draw's driver words (above). */
    bool geometry;
    uint64_t geometry_draw;
    /* Its instances from the command, nothing bounding them, or outputs
     * for the bound too large to size on the CPU: the patch job places the
     * geometry jobs' memory in the heap (set by indirect_read_of). The
     * output and tiler jobs, the output job's varying buffer table and the
     * stage record laying it out, and what the patch job sizes it by (set
     * once the jobs are built). */
    bool geometry_heap;
    const uint8_t *geometry_output_job;
    const uint8_t *geometry_tiler_job;
    uint64_t geometry_varyings;
    const link_stage_record *geometry_stage;
    uint32_t geometry_invocations, geometry_vertices, geometry_indices, geometry_rows;
    bool geometry_counted;
    /* The counts (and starts) words of an invocation, the tiler job's
     * copies (one a layer, 256 bytes apart) and the job zeroing the
     * counters of a stage that writes gl_Layer (or null). */
    uint32_t geometry_count_words, geometry_tilers;
    const uint8_t *geometry_fill_job;
    /* The two runs of the block starts job, dispatched for the most
     * invocations, whose work groups the patch job sets for the command
     * (null: none). */
    const uint8_t *geometry_block_jobs[2];
    /* Arrays whose vertices nothing bounds: the geometry jobs are built
     * for one primitive of `primitive_words` vertex numbers, the patch job
     * placing the command's primitive list in the heap too; at most
     * `geometry_most` invocations. */
    bool own_primitives;
    uint32_t primitive_words, geometry_most;
    /* Captured: the capture job's vertex_data record (GPU address; 0:
     * none), whose instances and count (and for indices base vertex) the
     * patch job writes from the command, and for indices the capture
     * job's index input offset word, which it moves to the first index. */
    uint64_t capture_record;
    uint64_t capture_index_word;
    /* A geometry stage's one list placed in the heap under capture: the
     * capture job's index input spans the heap's region, and the patch job
     * writes the list's offset there into this word (GPU address; 0:
     * none). */
    uint64_t capture_list_word;
};

/* Whether the batch's varying heap can take an indirect draw's varyings:
 * few enough output buffers, none of them captured by the builder (with
 * a capture job the feedback outputs are varyings like any other, one
 * element a vertex slot), and a batch with a heap. A draw into several
 * views has one vertex job shading every view (a position, point-size
 * and per-view varying buffer a view, entries of its one table) and a
 * tiler job a view, tiler job t reading the t-th position and point-size
 * entry (or the first): the patch job places every entry and hands each
 * tiler job its own. The job builder's single-pass mode (one tiler job
 * for every view) is never chosen for a GL draw; the placement knows no
 * such job. */
/* Whether the heap can place a stage's outputs under transform
 * feedback: none captured by the builder. */
bool heap_places_captured(gles_context *ctx, const link_stage_record *stage)
{
    for (uint32_t i = 0; stage && i < stage->output_buffer_count && stage->output_buffers; ++i) {
        const uint32_t kind = stage->output_buffers[i].kind;
        if (ctx->draw_state.xfb && (kind == 10 || (kind == 9 && !cstate_get_xfb_flag(&ctx->draw_state))))
            return false;
    }
    return true;
}

bool heap_serves(gles_context *ctx, cframe_manager *m, uint32_t views, const link_stage_record *vertex,
                 indirect_bounds *b)
{
    if ((views > 1 && ctx->draw_state.single_pass_multiview) || !vertex || !m || !m->frame ||
        vertex->output_buffer_count > HEAP_BUFFERS || !heap_places_captured(ctx, vertex))
        return false;
    cframe_region *region = cframe_frame_get_region(m->frame);
    if (!region)
        return false;
    b->heap = region->handle.gpu_va;
    return true;
}

/* Whether a geometry stage writes one list of one layer: no gl_Layer,
 * fixed counts in at most one layer. */
bool one_list(const link_program *geometry)
{
    if (geometry->gs_layered)
        return false;
    const uint32_t *counts = gles_emu_geometry_static_counts(geometry);
    return !counts || counts[1] <= 1;
}

/* Whether the heap's jobs take every varying buffer of the draw's
 * emulated stages, whose outputs they may place (no GLSL program has
 * more than they take; a shader binary declaring far more built-ins may:
 * its command is read on the CPU). */
bool emulated_stages_fit_heap(const gles_stage_record &stages)
{
    const struct {
        uint32_t record, slot;
    } emulated[] = {
        { GLES_RECORD_TESS_CONTROL, LINK_SLOT_TESS_CONTROL },
        { GLES_RECORD_TESS_EVALUATION, LINK_SLOT_TESS_EVALUATION },
        { GLES_RECORD_GEOMETRY, LINK_SLOT_GEOMETRY },
    };
    for (const auto &s : emulated) {
        const gles_program_link_result *r = stages.results[s.record];
        const link_stage_record *stage = r && r->instance ? r->instance->stages[s.slot] : nullptr;
        if (stage && stage->output_buffers && stage->output_buffer_count > HEAP_BUFFERS)
            return false;
    }
    return true;
}

/* Whether a stage's outputs hold no window positions of their own: a
 * vertex job handing its outputs to an emulated stage then writes them to
 * a buffer the build gave it apart. */
bool positions_apart(const link_stage_record *stage)
{
    for (uint32_t i = 0; stage && stage->output_buffers && i < stage->output_buffer_count; ++i)
        if (stage->output_buffers[i].kind == 0)
            return false;
    return true;
}

/* Whether the GPU reads an indirect draw's command: only while the GPU
 * still has writes to the command's buffer pending (otherwise the CPU
 * reads it without waiting and draws exactly what it says), for draws
 * without passes that need the counts on the CPU (a generated-primitives
 * query is counted by the patch job), with an element buffer for
 * indices. The jobs hold the varyings when the vertex buffers bound the
 * vertices and an instanced attribute's buffer the instances within what
 * they are built for; otherwise the heap does (a tiler job a view).
 * READ_FAILED after recording an error. */
indirect_read indirect_read_of(gles_context *ctx, const draw_call &c, uint32_t kind, bool tessellation,
                               const link_program *geometry, const link_stage_record *fragment, uint32_t views,
                               const link_stage_record *vertex, indirect_bounds *b)
{
    const uint32_t flags = ctx->draw_flags;
    /* Under capture the capture job walks the command's own vertices or
     * indices: those the vertex job shades, into the varyings it was
     * built with or the heap's; or a geometry stage's lists: in the
     * jobs' own memory, built for every primitive the buffers allow and
     * filled with restart indices first, so that invocations the command
     * does not run add nothing to them, or one list placed in the heap by
     * the patch job (by the primitive job after tessellation), walked at
     * its claim for the indices the geometry jobs count; whatever
     * primitives the stage takes: adjacency ones reach it as they are, the
     * lists being its output; or the domain's list, which the tessellation
     * jobs place in the heap for the command, pointing the capture's index
     * input at it. A stage writing gl_Layer, or fixed counts in several
     * layers, writes a list a layer: the jobs that split them for the
     * command's invocations on the GPU (the starts job of counted outputs,
     * the primitive job of fixed ones) write the capture's records of the
     * lists too, which it merges back into emission order; the heap places
     * no such lists for the capture (below). A draw into several views
     * never captures: the multiview check has refused it before its
     * command is read. Nor does adjacency without a geometry stage: no
     * capture mode takes it, so the mode check has refused the call as it
     * refuses the direct one. */
    const bool captured = (flags & GLES_DRAW_FLAG_XFB_ACTIVE) != 0;
    gles_buffer_instance *buffer = gles_buffer_slot_get(ctx, GLES_BUFFER_SLOT_DRAW_INDIRECT);
    if (!buffer)
        return READ_ON_CPU;
    gles_buffer_sync_instance(buffer);
    if (!buffer->storage || !glesp_buffer_tracker_busy(&buffer->tracker, 1) ||
        (buffer->mapped && !(buffer->storage_flags & GL_MAP_PERSISTENT_BIT_EXT)))
        return READ_ON_CPU;
    gles_buffer_instance *elements = c.indexed ? ctx->vertex.bound->element_buffer : nullptr;
    const uint32_t size = c.indexed ? 1u << ((index_kind(ctx, c.type) & ~INDEX_RESTART) - 1) : 0u;
    if (elements) {
        gles_buffer_sync_instance(elements);
        if (!elements->storage || elements->size < size ||
            (elements->mapped && !(elements->storage_flags & GL_MAP_PERSISTENT_BIT_EXT)))
            return READ_ON_CPU;
    } else if (c.indexed) {
        return READ_ON_CPU; /* which refuses it */
    }
    const int64_t offset = (int64_t)(intptr_t)c.indices;
    if (!gles_check_indirect_buffer(ctx, buffer, offset, 0, c.indexed ? ELEMENTS_COMMAND_BYTES : ARRAYS_COMMAND_BYTES))
        return READ_FAILED;
    uint32_t most_instances = 0;
    bool bounded = false;
    uint32_t vertices = gles_vertex_array_indirect_bounds(ctx, &most_instances, &bounded);
    varying_place varyings = VARYINGS_BUILT;
    if (!bounded) {
        /* Nothing bounds the vertices: the patch job pads the command's
         * own (and moves the divisor shifts of attributes stepping per
         * instance with the padded count). */
        varyings = VARYINGS_HEAP_PADDED;
        vertices = UINT32_MAX;
    } else {
        uint8_t code = 0;
        const uint64_t padded = vertices ? gles_vertex_padded_count(vertices, 1, &code) : 0;
        if (padded == 0)
            return READ_ON_CPU;
        const uint32_t capacity = INDIRECT_INVOCATIONS / padded < INDIRECT_INSTANCES
                                      ? (uint32_t)(INDIRECT_INVOCATIONS / padded)
                                      : INDIRECT_INSTANCES;
        /* Every command the buffers allow must fit the jobs: instances
         * past an attribute's buffer would read past it (nothing drawn),
         * but a draw whose instances nothing bounds may legally ask for
         * more than the jobs are laid out for: its varyings go to the
         * heap, sized for the command. So do those of more vertices than
         * the jobs are laid out for: the patch job pads the command's own
         * as when nothing bounds them (tessellated arrays and arrays
         * through a geometry stage taking the command's own patches or
         * primitives), the bound still checking it. */
        if (padded > INDIRECT_INVOCATIONS / 2)
            varyings = VARYINGS_HEAP_PADDED;
        else if (most_instances > capacity)
            varyings = VARYINGS_HEAP;
    }
    /* Tessellation with its domain lists, outputs, records and sums
     * from the heap too (and the memory of a geometry stage after it,
     * every layer's lists of one writing gl_Layer), its patches bound by
     * its vertices or its indices, or with nothing bounding either (arrays
     * of no vertex bound) by the command's own count. A fragment stage run
     * per instance has a tiler job built for each instance the buffers
     * allow, in every view (a few: more take the heap); from the heap for
     * two, the patch job copying the last built one there for the
     * command's further instances (not with a point pre-job, whose points
     * and blocks are made here for the instances built). After
     * tessellation or a geometry stage the tiler job is the emitted
     * stage's, one for every instance. */
    b->per_instance = fragment && (fragment->flags2 & LINK_STAGE_PER_INSTANCE) && !tessellation && !geometry;
    b->views = views;
    if (b->per_instance && varyings == VARYINGS_BUILT && (uint64_t)most_instances * views > PER_INSTANCE_TILERS)
        varyings = VARYINGS_HEAP;
    if (b->per_instance && varyings != VARYINGS_BUILT && (fragment->flags & LINK_STAGE_POINT_PREJOB))
        return READ_ON_CPU;
    /* After tessellation the primitive job places the geometry jobs'
     * memory once the domain's totals are known, whatever bounds the
     * patches (with the lists of every layer a stage writes gl_Layer
     * into, and their counters zeroed on the GPU). Without tessellation
     * the patch job places it for the command whenever the varyings come
     * from the heap: with every list of a stage writing gl_Layer or fixed
     * counts in several layers (each layer's tiler job given the lists'
     * address), and for arrays whose varyings it pads also the command's
     * own primitive list. */
    b->geometry_heap = geometry && (varyings != VARYINGS_BUILT || tessellation);
    if (varyings != VARYINGS_BUILT && !heap_serves(ctx, ctx->fb.draw->manager, views, vertex, b))
        return READ_ON_CPU;
    b->varyings = varyings;
    b->vertex = vertex;
    b->buffer = buffer;
    b->elements = elements;
    b->kind = kind;
    /* A tessellated draw's primitives are the final tessellation job's to
     * count, a geometry stage's its own jobs'. */
    b->count_primitives = (flags & GLES_DRAW_FLAG_GENERATED_QUERY) != 0 && !tessellation && !geometry;
    if (elements) {
        const uint64_t indices = elements->size / size;
        /* The patch offsets the index address in 32 bits. */
        b->indices = indices > UINT32_MAX / size ? UINT32_MAX / size : (uint32_t)indices;
        b->index_kind = index_kind(ctx, c.type);
        /* The capture job's index input spans the element buffer, from
         * the 64-byte boundary below it, in a 32-bit size. */
        if (captured && 63u + (uint64_t)b->indices * size > UINT32_MAX)
            return READ_ON_CPU;
    }
    b->command = gles_buffer_gpu_address(buffer) + (uint64_t)offset;
    b->vertices = vertices;
    /* The jobs stay instanced (laid out for two) even when one is all;
     * a heap holds every instance, whatever the jobs were built for. */
    b->instances = most_instances < 2 || varyings != VARYINGS_BUILT ? 2u : most_instances;
    b->most_instances = most_instances;
    if (is_adjacency(kind)) {
        /* The rewrite job's list is sized for the most the command may
         * draw (what the element buffer or the vertices hold) while that
         * is little and the jobs hold the varyings; else it is placed in
         * the heap for the command. */
        const uint32_t capacity = elements ? b->indices : vertices;
        b->adjacency_heap = varyings != VARYINGS_BUILT || capacity > INDIRECT_ADJACENCY;
        if (b->adjacency_heap && varyings == VARYINGS_BUILT &&
            !heap_serves(ctx, ctx->fb.draw->manager, views, vertex, b))
            return READ_ON_CPU;
        b->kind = TILER_KINDS[kind]; /* what the patch job counts */
    }
    if (tessellation) {
        /* Every patch the vertices allow, of every instance, is built
         * (an instanced attribute bounding the instances), or every patch
         * of two instances (nothing bounding them); the jobs place their
         * memory for the command in the heap unless a geometry stage
         * follows. */
        const uint32_t per_patch = gles_state_get_patch_vertices(ctx);
        /* Arrays whose varyings the patch job pads for the command (no
         * vertex bound, or more vertices than the jobs are laid out for):
         * the jobs are built for one patch, and the patch job lays out the
         * records, the control stage's outputs and vertex numbers for the
         * command's patches (within the bound, when there is one). */
        b->own_patches = !elements && varyings == VARYINGS_HEAP_PADDED;
        const uint64_t patches = !per_patch ? 0u : b->own_patches ? 1u : (elements ? b->indices : vertices) / per_patch;
        /* Under capture too the domain's lists come from the heap: the
         * final job points the capture's index input at the one it walks.
         * With a geometry stage after them they are the jobs' own (its
         * jobs complete the capture), within the patches they are built
         * for and of the jobs' own varyings. */
        if (patches == 0 || patches * b->instances > INDIRECT_INVOCATIONS ||
            (captured && geometry && (varyings != VARYINGS_BUILT || patches * b->instances > INDIRECT_PATCHES)))
            return READ_ON_CPU;
        b->patch_vertices = per_patch;
        b->patches = (uint32_t)patches;
    } else if (geometry) {
        /* The geometry jobs are built for every primitive the vertices
         * (or the element buffer's indices) make, of every instance: a
         * bound whose outputs would take too much memory is read on the
         * CPU, which sizes them for the command alone. Arrays whose
         * vertices nothing bounds are built for one primitive (two of a
         * loop), the patch job placing the command's. */
        uint32_t per = 0;
        gles_emu_geometry_primitive_bound(MODES[c.mode].kind, 0, &per);
        /* The patch job sizes the stage's memory by its input primitives
         * (`kind` is the stage's output). */
        b->kind = MODES[c.mode].kind;
        b->own_primitives = !elements && varyings == VARYINGS_HEAP_PADDED;
        b->primitive_words = per;
        const uint64_t primitives = gles_emu_geometry_primitive_bound(
            MODES[c.mode].kind, b->own_primitives ? per : elements ? b->indices : vertices, &per);
        const uint32_t per_primitive = geometry->gs_invocations ? geometry->gs_invocations : 1u;
        const uint64_t invocations = primitives * b->instances * per_primitive;
        const uint64_t most = geometry->gs_max_vertices ? geometry->gs_max_vertices : 1u;
        if (primitives == 0)
            return READ_ON_CPU;
        if (invocations > INDIRECT_INVOCATIONS || invocations * most > INDIRECT_GEOMETRY_VERTICES) {
            /* Too much memory for the bound to size on the CPU: the patch
             * job places the stage's for the command in the heap, as when
             * nothing bounds the instances. The jobs' work-group fields
             * must then lay out the bound's primitives and every instance
             * the buffers allow (rows of them) within what the heap could
             * ever hold, or the command is read on the CPU. */
            const uint32_t bits = glesp_emu_bits(per_primitive) + glesp_emu_bits((uint32_t)primitives) +
                                  glesp_emu_bits(b->instances);
            if (primitives > UINT32_MAX || bits > GLES_EMU_GEOMETRY_HEAP_BITS - 1u)
                return READ_ON_CPU;
            if (!b->geometry_heap && !heap_serves(ctx, ctx->fb.draw->manager, views, vertex, b))
                return READ_ON_CPU;
            b->geometry_heap = true;
        }
        b->geometry = true;
    }
    /* The lists of layers are captured from the jobs' own memory only:
     * placed in the heap (after tessellation, for instances or vertices
     * nothing bounds, or for outputs too large for the CPU to size) the
     * command is read on the CPU. */
    if (captured && b->geometry_heap && !one_list(geometry))
        return READ_ON_CPU;
    return READ_ON_GPU;
}

/* The patch job of an indirect draw read on the GPU, moved in front of the
 * draw's jobs (built from `first` on, for b's bounds), which the vertex
 * job waits for: it writes the command's counts into the vertex and tiler
 * jobs, or makes them null jobs. 1, or 0 after recording the error. */
int add_indirect_patch_job(gles_context *ctx, cstate_job_list *list, uint32_t first, const indirect_bounds &b)
{
    /* One vertex job; a tiler job a view, one after another, or a tiler
     * job an instance, those after the first one after another. A
     * tessellated draw's evaluation job and tiler job are the tessellation
     * jobs' to size: its vertex job is the first. A geometry stage's tiler
     * job is the geometry jobs' to size, its primitive job (the first of
     * the draw's jobs) reads the command's first and count. */
    const bool tessellated = b.patch_vertices != 0;
    const bool geometry = b.geometry && !tessellated;
    /* After tessellation the primitive job places the geometry jobs'
     * memory. */
    const bool geometry_heap = b.geometry_heap && !tessellated;
    uint32_t vertex = list->job_count, tiler = list->job_count, vertex_jobs = 0, tiler_jobs = 0;
    uint32_t run = list->job_count; /* the first of the tiler jobs one after another */
    bool apart = true;
    /* Per instance, each view's jobs in turn: its first (one a view, 256
     * bytes apart from the first view's), then its copies of the other
     * instances (one block, view after view). */
    const uint32_t per_view = b.per_instance ? b.instances : 1u;
    for (uint32_t j = first; j < list->job_count; ++j) {
        if (list->jobs[j].kind == CSTATE_KIND_VERTEX) {
            if (tessellated && vertex_jobs)
                continue;
            vertex = j;
            ++vertex_jobs;
        } else if (list->jobs[j].kind == CSTATE_KIND_TILER && !tessellated && !geometry) {
            if (tiler_jobs == 0)
                tiler = j;
            if (tiler_jobs == (b.per_instance ? 1u : 0u))
                run = j;
            const uint32_t view = tiler_jobs / per_view, i = tiler_jobs % per_view;
            const uint8_t *expected =
                !b.per_instance ? list->jobs[run].descriptor + (size_t)GPU_TILER_JOB_BYTES * tiler_jobs
                : i == 0        ? list->jobs[tiler].descriptor + (size_t)GPU_TILER_JOB_BYTES * view
                                : list->jobs[run].descriptor +
                               (size_t)GPU_TILER_JOB_BYTES * ((size_t)view * (per_view - 1) + i - 1);
            apart = apart && (j == tiler || list->jobs[j].descriptor == expected);
            ++tiler_jobs;
        }
    }
    const uint32_t instance_tilers = b.per_instance ? tiler_jobs - b.views : 0u;
    if (b.per_instance && tiler_jobs != b.instances * b.views)
        apart = false;
    /* From the heap the command's further instances are the patch job's
     * copies (of two built). */
    const bool instance_repeat = b.per_instance && b.varyings != VARYINGS_BUILT;
    if (vertex_jobs != 1 || (tiler_jobs == 0 && !tessellated && !geometry) || (tessellated && !b.control_job) ||
        (geometry && (!b.geometry_draw || !b.driver_words || vertex == first)) ||
        (geometry_heap && (!geometry || !b.geometry_output_job || !b.geometry_tiler_job || !b.geometry_varyings ||
                             !b.geometry_stage || b.geometry_stage->output_buffer_count > HEAP_BUFFERS ||
                             b.geometry_tilers == 0)) ||
        !apart) {
        /* Copies the patch does not know of would draw the bounds. */
        refuse_unbuilt(ctx);
        return 0;
    }
    const uint32_t shift = b.vertices <= 1 ? 0u : 32u - (uint32_t)__builtin_clz(b.vertices - 1);
    /* The element buffer (or the list the rewrite job made of it), from
     * the 64-byte boundary below it. */
    const bool indexed = b.elements || b.index_list;
    const uint64_t address = b.index_list ? b.index_list : b.elements ? gles_buffer_gpu_address(b.elements) : 0u;
    const uint32_t offset = (uint32_t)(address & 63u);
    const uint32_t size = indexed ? 1u << ((b.index_kind & ~INDEX_RESTART) - 1) : 0u;
    const uint64_t bytes = (offset + (uint64_t)b.indices * size + 3u) & ~(uint64_t)3u;
    /* The vertex job's own copies of the buffer and attribute tables, one
     * block (the buffer entries first). */
    const gpu_dcd &dcd = reinterpret_cast<const gpu_compute_job *>(list->jobs[vertex].descriptor)->dcd;
    const uint64_t attribute_table = gpu_uvec2_get(dcd.primary_attr_array_address);
    const uint64_t buffer_table = gpu_uvec2_get(dcd.primary_attr_buffer_array_address);
    const uint32_t attributes = attribute_table ? b.attributes : 0u;
    const uint32_t buffers = buffer_table && attribute_table > buffer_table ? (uint32_t)((attribute_table - buffer_table) / 16u) : 0u;
    /* The varying buffers the heap takes: those the build gave memory
     * (a size), by what their elements count. */
    const uint64_t varying_table = gpu_uvec2_get(dcd.secondary_attr_buffer_array_address);
    const uint32_t varying_buffers =
        b.varyings != VARYINGS_BUILT && varying_table && b.vertex->output_buffers ? b.vertex->output_buffer_count : 0u;
    const auto *tiler_job =
        tiler_jobs ? reinterpret_cast<const gpu_tiler_job *>(list->jobs[tiler].descriptor) : nullptr;
    const gles_emu_heap_kind_words varying_kinds =
        gles_emu_heap_kinds(varying_table, b.vertex, varying_buffers, tiler_job);
    /* The geometry stage's outputs from the heap: its output job's table,
     * whose positions and point sizes the tiler job reads. */
    const uint32_t geometry_buffers = geometry_heap && b.geometry_varyings && b.geometry_stage->output_buffers
                                          ? b.geometry_stage->output_buffer_count
                                          : 0u;
    const gles_emu_heap_kind_words geometry_kinds =
        gles_emu_heap_kinds(b.geometry_varyings, b.geometry_stage, geometry_buffers,
                            reinterpret_cast<const gpu_tiler_job *>(b.geometry_tiler_job));
    /* An indexed tessellated draw's index input (or the vertex numbers of
     * arrays of the command's own patches, which the patch job places):
     * its buffer entry in the vertex job's varying table and the offset
     * word of the control stage's consumer varying reading it (after the
     * buffer entries and the producer varyings). */
    uint32_t index_entry = 0, index_consumer = 0, table_bytes = 0;
    /* Or the geometry stage's input primitives, a command's own: the list
     * the patch job places, read through the same table. */
    if ((tessellated && (indexed || b.own_patches)) || (geometry && b.own_primitives)) {
        const link_stage_record *v = b.vertex, *t = tessellated ? b.control : b.geometry_stage;
        const uint32_t entries = v && v->output_buffers ? v->output_buffer_count : 0u;
        const uint32_t producers = v && v->producer_varyings ? v->producer_varying_count : 0u;
        const uint32_t consumers = t && t->consumer_varyings ? t->consumer_varying_count : 0u;
        index_entry = entries;
        for (uint32_t i = 0; i < entries; ++i)
            if (v->output_buffers[i].kind == 14)
                index_entry = i;
        const uint8_t *table = reinterpret_cast<const uint8_t *>((uintptr_t)varying_table);
        const uint32_t first_consumer = 16u * entries + 8u * producers;
        for (uint32_t c = 0; c < consumers && table && index_entry < entries && !index_consumer; ++c) {
            uint32_t word;
            memcpy(&word, table + first_consumer + 8u * c, 4);
            if ((word & 0x1FFu) == index_entry)
                index_consumer = (first_consumer + 8u * c + 4u) / 4u;
        }
        if (!index_consumer || !b.driver_words) {
            refuse_unbuilt(ctx);
            return 0;
        }
        table_bytes = first_consumer + 8u * consumers;
    }
    /* The control stage's outputs from the heap: the control job's output
     * table (the evaluation job reads them through it too), laid out for
     * one patch, and its levels' entry, whose address the domain jobs
     * read. */
    uint64_t control_table = 0;
    uint32_t control_buffers = 0, levels_entry = 0;
    gles_emu_heap_kind_words control_kinds = {};
    if (tessellated && b.tess_heap) {
        const link_stage_record *t = b.control;
        control_table = gpu_uvec2_get(
            reinterpret_cast<const gpu_compute_job *>(b.control_job)->dcd.secondary_attr_buffer_array_address);
        control_buffers = t && t->output_buffers ? t->output_buffer_count : 0u;
        levels_entry = control_buffers;
        for (uint32_t i = 0; i < control_buffers; ++i)
            if (t->output_buffers[i].kind == 12)
                levels_entry = i;
        bool jobs = b.tess_counts != 0;
        for (const uint64_t job : b.tess_count_jobs)
            jobs = jobs && job;
        if (!control_table || control_buffers > HEAP_BUFFERS || levels_entry == control_buffers || !jobs) {
            refuse_unbuilt(ctx);
            return 0;
        }
        control_kinds = gles_emu_heap_kinds(control_table, t, control_buffers, nullptr);
    }
    const bool block_jobs = geometry_heap && b.geometry_block_jobs[0] && b.geometry_block_jobs[1];
    const uint32_t padded_code = dcd.flags >> 16 & 0xFFu;
    const uint32_t padded = (2u * (padded_code >> 5) + 1u) << (padded_code & 31u);
    const gles_emu_uniform uniforms[] = {
        { "indexTypeCode", b.index_kind },
        { "vertexCapacity", b.vertices },
        { "instanceCapacity", b.most_instances },
        { "instanceShift", shift },
        { "indexCapacity", b.indices },
        { "restartIndex", gles_emu_restart_value(b.index_kind) },
        { "inputIndexSize", size },
        { "inputIndicesOffset", offset },
        { "countPrimitives", b.count_primitives ? 1u : 0u },
        { "inputPrimitiveType", b.kind },
        { "attributeCount", attributes },
        { "bufferCount", buffers },
        { "tilerCount", tiler_jobs - instance_tilers },
        { "instanceTilers", b.per_instance ? instance_tilers / b.views : 0u },
        { "instanceRepeat", instance_repeat ? 1u : 0u },
        { "varyingHeap", (uint32_t)b.varyings },
        { "varyingBufferCount", varying_buffers },
        { "varyingBufferKinds", varying_kinds.words[0] },
        { "paddedCount", padded },
        { "tessPatchVertices", b.patch_vertices },
        { "tessPatchCapacity", b.own_patches ? 0u : b.patches },
        { "tessIndexEntry", index_entry },
        { "tessIndexConsumer", index_consumer },
        { "tessHeap", control_table ? 1u : 0u },
        { "tessInvocations", b.tess_invocations },
        { "tessBufferCount", control_buffers },
        { "tessBufferKinds", control_kinds.words[0] },
        { "tessLevelsEntry", levels_entry },
        { "heapBase",
          b.own_patches || b.own_primitives || instance_repeat || b.capture_list_word ? (uint32_t)b.heap : 0u },
        { "geometryInput", geometry ? 1u : 0u },
        { "windowPositions",
          (geometry_heap || tessellated) && b.varyings != VARYINGS_BUILT && positions_apart(b.vertex) ? 1u : 0u },
        { "geometryHeap", geometry_heap ? 1u : 0u },
        { "geometryInvocations", b.geometry_invocations },
        { "geometryVertices", b.geometry_vertices },
        { "geometryIndices", b.geometry_indices },
        { "geometryCounted", b.geometry_counted ? 1u : 0u },
        { "geometryRows", b.geometry_rows },
        { "geometryBufferCount", geometry_buffers },
        { "geometryBufferKinds", geometry_kinds.words[0] },
        { "geometryCountWords", b.geometry_count_words },
        { "geometryTilers", geometry_heap ? b.geometry_tilers : 0u },
        { "geometryFill", b.geometry_fill_job ? 1u : 0u },
        { "geometryBlockWords", block_jobs ? GLES_EMU_GEOMETRY_BLOCK_WORDS : 0u },
        { "geometryOwnPrimitives", geometry && b.own_primitives ? b.primitive_words : 0u },
        { "geometryMost", b.geometry_most },
        { "geometryListEntry", geometry ? index_entry : 0u },
        { "geometryListConsumer", geometry ? index_consumer : 0u },
        { "captureRecord", b.capture_record ? 1u : 0u },
        { "captureIndexWord", b.capture_index_word ? 1u : 0u },
        { "captureListWord", geometry_heap && b.capture_list_word ? 1u : 0u },
    };
    gles_emu_binding slots[20] = {
        { GLES_EMU_SLOT_DRAW_COMMAND, b.command, indexed ? ELEMENTS_COMMAND_BYTES : ARRAYS_COMMAND_BYTES },
        { GLES_EMU_SLOT_VERTEX_DESCRIPTOR, (uint64_t)(uintptr_t)list->jobs[vertex].descriptor,
          GLES_EMU_STAGE_DESCRIPTOR_BYTES },
    };
    uint32_t slot_count = 2;
    if (tessellated) {
        slots[slot_count++] = { GLES_EMU_SLOT_GEOMETRY_DESCRIPTOR, (uint64_t)(uintptr_t)b.control_job,
                                GLES_EMU_STAGE_DESCRIPTOR_BYTES };
        slots[slot_count++] = { GLES_EMU_SLOT_ZEROED_16, b.drawn_patches, 16 };
        if (table_bytes) {
            slots[slot_count++] = { GLES_EMU_SLOT_INPUT_VARYINGS, varying_table, table_bytes };
            /* The index bias, for vertices nothing bounds the instance
             * stride (the padded count kind 3 chooses), and for the
             * command's own patches the count the control stage numbers
             * its patches by. */
            static_assert(CMPBE_DRIVER_WORD_INDEX_BIAS < CMPBE_DRIVER_WORD_PRIMITIVE_COUNT &&
                              CMPBE_DRIVER_WORD_INSTANCE_VERTEX_STRIDE < CMPBE_DRIVER_WORD_PRIMITIVE_COUNT,
                          "the patch job's driver words end with the patch count");
            slots[slot_count++] = { GLES_EMU_SLOT_GEOMETRY_CONSTANTS, b.driver_words,
                                    CMPBE_DRIVER_WORD_PRIMITIVE_COUNT + CMPBE_DRIVER_WORD_PRIMITIVE_COUNT_SIZE };
        }
        if (control_table) {
            slots[slot_count++] = { GLES_EMU_SLOT_GEOMETRY_VARYINGS, control_table, 16u * control_buffers };
            if (b.varyings == VARYINGS_BUILT)
                slots[slot_count++] = { VARYING_HEAP_SLOT, b.tess_heap, 16u };
            slots[slot_count++] = { GLES_EMU_SLOT_PATCH_COUNTS, b.tess_counts, 32u };
            for (uint32_t j = 0; j < 5; ++j)
                slots[slot_count++] = { TESS_COUNT_JOB_SLOTS + j, b.tess_count_jobs[j], GLES_EMU_STAGE_DESCRIPTOR_BYTES };
        }
    } else if (geometry) {
        slots[slot_count++] = { GLES_EMU_SLOT_DRAW_SCRATCH, b.geometry_draw, GLES_EMU_SCRATCH_BYTES };
        slots[slot_count++] = { GLES_EMU_SLOT_GEOMETRY_CONSTANTS, b.driver_words,
                                CMPBE_DRIVER_WORD_GEOMETRY_GROUPS + CMPBE_DRIVER_WORD_GEOMETRY_GROUPS_SIZE };
        if (geometry_heap) {
            slots[slot_count++] = { GLES_EMU_SLOT_PER_VIEW_DRAW, (uint64_t)(uintptr_t)b.geometry_tiler_job,
                                    GLES_EMU_DRAW_DESCRIPTOR_BYTES * b.geometry_tilers };
            if (geometry_buffers)
                slots[slot_count++] = { GLES_EMU_SLOT_GEOMETRY_VARYINGS, b.geometry_varyings, 16u * geometry_buffers };
            if (b.geometry_fill_job)
                slots[slot_count++] = { GEOMETRY_FILL_JOB_SLOT, (uint64_t)(uintptr_t)b.geometry_fill_job,
                                        GLES_EMU_STAGE_DESCRIPTOR_BYTES };
            for (uint32_t j = 0; j < 2 && block_jobs; ++j)
                slots[slot_count++] = { GEOMETRY_BLOCK_JOB_SLOTS + j, (uint64_t)(uintptr_t)b.geometry_block_jobs[j],
                                        GLES_EMU_STAGE_DESCRIPTOR_BYTES };
            /* The heap's header, for the stage's memory alone. */
            if (b.varyings == VARYINGS_BUILT)
                slots[slot_count++] = { VARYING_HEAP_SLOT, b.heap, 16u };
        }
        if (table_bytes)
            slots[slot_count++] = { GLES_EMU_SLOT_INPUT_VARYINGS, varying_table, table_bytes };
    } else {
        slots[slot_count++] = { GLES_EMU_SLOT_PER_VIEW_DRAW, (uint64_t)(uintptr_t)list->jobs[tiler].descriptor,
                                GLES_EMU_DRAW_DESCRIPTOR_BYTES * (tiler_jobs - instance_tilers) };
        if (instance_tilers)
            slots[slot_count++] = { INSTANCE_TILERS_SLOT, (uint64_t)(uintptr_t)list->jobs[run].descriptor,
                                    GLES_EMU_DRAW_DESCRIPTOR_BYTES * instance_tilers };
    }
    if (attributes) {
        slots[slot_count++] = { GLES_EMU_SLOT_INPUT_ATTRIBUTES, attribute_table, 8u * attributes };
        if (buffers)
            slots[slot_count++] = { GLES_EMU_SLOT_INPUT_BUFFERS, buffer_table, 16u * buffers };
    }
    if (indexed)
        slots[slot_count++] = { INDEX_DATA_SLOT, address - offset, bytes > UINT32_MAX ? UINT32_MAX : (uint32_t)bytes };
    if (b.count_primitives)
        slots[slot_count++] = { GLES_EMU_SLOT_QUERY_RESULT, gles_query_generated_counter_address(ctx),
                                gles_query_generated_counter_size(ctx) };
    if (b.capture_record)
        slots[slot_count++] = { GLES_EMU_SLOT_XFB_VERTEX_DATA, b.capture_record,
                                (uint32_t)sizeof(gles_xfb_vertex_data) };
    if (b.capture_index_word || (geometry_heap && b.capture_list_word))
        slots[slot_count++] = { GLES_EMU_SLOT_XFB_OUTPUT_ATTRIBUTES,
                                b.capture_index_word ? b.capture_index_word : b.capture_list_word, 4u };
    if (b.varyings != VARYINGS_BUILT) {
        slots[slot_count++] = { VARYING_HEAP_SLOT, b.heap, 16u };
        /* Bound once: with the control stage's index input, through its
         * consumer varyings (above). */
        if (varying_buffers && !table_bytes)
            slots[slot_count++] = { GLES_EMU_SLOT_INPUT_VARYINGS, varying_table, 16u * varying_buffers };
        if ((tessellated && b.own_patches) || instance_repeat)
            slots[slot_count++] = { HEAP_REGION_SLOT, b.heap, CFRAME_REGION_SIZE };
    }
    /* Each table's entries past the first eight. */
    const gles_emu_vector vectors[] = {
        gles_emu_heap_kinds_more("varyingBufferKindsMore", varying_kinds),
        gles_emu_heap_kinds_more("tessBufferKindsMore", control_kinds),
        gles_emu_heap_kinds_more("geometryBufferKindsMore", geometry_kinds),
    };
    gles_emu_job job = {};
    job.kind = GLES_INTERNAL_KIND_INDIRECT_DRAW;
    job.uniforms = uniforms;
    job.uniform_count = sizeof(uniforms) / sizeof(uniforms[0]);
    job.vectors = vectors;
    job.vector_count = sizeof(vectors) / sizeof(vectors[0]);
    job.slots = slots;
    job.slot_count = slot_count;
    job.memory = ctx->draw_state.frame_memory;
    uint32_t patch = 0;
    if (!gles_emu_run_job(ctx, job, list, &patch))
        return 0;
    /* After the rewrite job (the last before the draw's), when it made
     * the list read here. */
    if (!glesp_emu_move_jobs(list, patch, first) || cstate_job_add_dependency(list, vertex + 1, (int32_t)first) != 0 ||
        (geometry && cstate_job_add_dependency(list, first + 1, (int32_t)first) != 0) ||
        (b.index_list && first > 0 && cstate_job_add_dependency(list, first, (int32_t)first - 1) != 0)) {
        refuse_unbuilt(ctx);
        return 0;
    }
    return 1;
}

/* A heap that overflows fails its batch: the frame event of a draw whose
 * varyings the heap takes is tracked (once a frame), so that its failure
 * becomes the GL_OUT_OF_MEMORY the next glFinish reports. 0 or the
 * internal result. */
int track_heap_frame(gles_context *ctx, cframe_manager *m)
{
    cmar_event *event = gles_frame_current_event(m);
    if (!event)
        return 2;
    gles_fb_context_state &s = ctx->fb;
    if (event == s.heap_event) {
        cmar_event_release(event);
        return 0;
    }
    if (s.heap_event)
        cmar_event_release(s.heap_event);
    s.heap_event = event; /* our reference: the address stays this event's */
    return gles_context_track_event(ctx, event);
}

/* The emulation record of a draw: its tiler kind, lists, stages, and its
 * vertices or indices (index data already prepared). */
void emulation_record(gles_stage_emulation *e, gles_context *ctx, const draw_call &c, uint32_t kind,
                      gles_draw_request *request, cframe_manager *m, uint32_t views, cstate_job_list *list,
                      const gles_stage_record *stages, uint32_t count, uint32_t kind_of_index)
{
    gles_stage_emulation_init(e);
    e->ctx = ctx;
    e->primitive = kind;
    e->request = request;
    e->manager = m;
    e->view_count = views;
    e->list = list;
    e->state = &ctx->draw_state;
    e->stages = stages;
    e->instance_count = c.instances;
    e->first_vertex = c.indexed ? 0u : (uint32_t)c.first;
    e->count = count;
    e->index_type = kind_of_index;
    e->index_address = c.indexed ? cstate_address_get(&ctx->vertex.bound->input) : 0u;
}

void glesp_draw(gles_context *ctx, const draw_call &call)
{
    /* An indirect draw read on the GPU takes its bounds as its counts. */
    draw_call c = call;
    const uint32_t flags = ctx->draw_flags;
    const bool xfb = (flags & GLES_DRAW_FLAG_XFB_ACTIVE) != 0;
    const bool generated = (flags & GLES_DRAW_FLAG_GENERATED_QUERY) != 0;
    const bool es2 = ctx->api_kind == GLES_API_ES2;

    /* 1. The draw framebuffer. */
    gles_framebuffer *fb = ctx->fb.draw;
    if (!fb || gles_fb_check_completeness(fb) != GL_FRAMEBUFFER_COMPLETE) {
        gles_set_error(ctx, GLES_INVALID_FRAMEBUFFER_OPERATION, MSG_INVALID_FRAMEBUFFER);
        return;
    }
    /* 2. */
    gles_draw_request *request = &ctx->draw_request;
    gles_draw_request_reset(request);
    gles_stage_record stages;
    gles_draw_stage_record_build(ctx, &stages);

    /* 3. Index type or first. */
    uint32_t kind_of_index = 0;
    if (c.indexed) {
        kind_of_index = index_kind(ctx, c.type);
        if (kind_of_index == 0) {
            gles_set_error(ctx, GLES_INVALID_ENUM, MSG_TYPE);
            return;
        }
    } else if (c.first < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_FIRST_NEGATIVE);
        return;
    }
    /* 4. Indirect draws read buffers only. */
    if (c.indirect) {
        if (gles_vertex_array_get_bound_name(ctx) == 0) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_DEFAULT_VAO_INDIRECT);
            return;
        }
        if (!gles_vertex_array_attributes_backed(ctx)) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_ATTRIBUTES_UNBACKED);
            return;
        }
    }
    /* 5. Tessellation and geometry. */
    const bool tessellation = c.mode == GL_PATCHES || (stages.has_tess_control && stages.has_tess_evaluation);
    const bool geometry = stages.results[GLES_RECORD_GEOMETRY] != nullptr;
    if ((tessellation || geometry) && !check_stage_mode(ctx, stages, c.mode))
        return;
    /* 6. */
    if (c.count < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_COUNT_NEGATIVE);
        return;
    }
    /* 7. The mode table. */
    uint32_t kind, per_primitive;
    uint32_t count = (uint32_t)c.count;
    const uint32_t last_mode = es2 ? GL_PATCHES : GL_TRIANGLE_FAN;
    if (c.mode > last_mode || (c.mode < GL_PATCHES && MODES[c.mode].kind == 0)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, MSG_MODE);
        return;
    }
    if (c.mode == GL_PATCHES) {
        per_primitive = gles_state_get_patch_vertices(ctx);
        if (per_primitive == 0) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_MODE);
            return;
        }
        kind = 8;
    } else {
        kind = MODES[c.mode].kind;
        per_primitive = MODES[c.mode].vertices;
    }
    if (geometry || tessellation)
        kind = stage_output_kind(stages, kind);
    /* 8. Whole primitives only. */
    const bool independent = c.mode != GL_PATCHES && MODES[c.mode].independent;
    if (!c.indexed && !c.indirect && independent)
        count -= count % per_primitive;
    if (!c.indirect && count < per_primitive)
        count = 0;
    /* 9. Raster and framebuffer state. */
    uint32_t frame_mask[2] = { 0, 0 };
    if (!gles_raster_set_primitive_class(ctx, TILER_KINDS[kind]) || !gles_fb_validate_draw(ctx, frame_mask))
        return;
    /* 10. What the draw writes and what it touches. */
    const uint32_t write_mask = ctx->effective_writes & frame_mask[0];
    const uint32_t access_mask = (ctx->effective_writes | ctx->attachment_reads) & frame_mask[0];
    /* 11. An empty render area still generates primitives for transform
     * feedback and a generated-primitives query. */
    if ((ctx->draw_flags & GLES_DRAW_FLAG_EMPTY_AREA) && !xfb && !generated)
        return;
    /* 12. The program's stages. */
    cstate_job_entry entries[DRAW_LIST_JOBS];
    cstate_job_list list;
    gles_draw_job_list_init(&list, entries, DRAW_LIST_JOBS);
    if (es2) {
        if (!stages.results[GLES_RECORD_PROGRAM] && !stages.pipeline)
            return;
        if (!gles_draw_check_vertex_stage(ctx, &stages))
            return;
    } else {
        /* The fixed-function program of the state's keys. */
        gles_program_link_result *ff = gles1_draw_select_program(ctx, kind);
        if (!ff)
            return;
        stages.results[GLES_RECORD_PROGRAM] = stages.results[GLES_RECORD_VERTEX] =
            stages.results[GLES_RECORD_FRAGMENT] = ff;
    }
    /* 13. Textures, then the program. */
    if (!gles_textures_prepare_draw(ctx, request, 0))
        return;
    /* The image units the fragment stage names through its attribute table. */
    const gles_program_link_result *fragment = stages.results[GLES_RECORD_FRAGMENT];
    const link_stage_record *fragment_stage =
        fragment && fragment->instance ? fragment->instance->stages[LINK_SLOT_FRAGMENT] : nullptr;
    const uint32_t units = fragment_stage ? fragment_stage->layout.attribute_count : 0;
    if (units && !gles_image_units_prepare(ctx, request, 0, units >= 32 ? ~0u : (1u << units) - 1u, nullptr))
        return;
    if (!gles_draw_setup_program(ctx, request, &stages, &list))
        return;
    /* Sample shading changed since the last draw: the raster state's
     * per-sample bit follows it. */
    if (es2 && (ctx->draw_flags & GLES_DRAW_FLAG_PER_SAMPLE)) {
        gles_update_per_sample_shading(ctx, 0, 0);
        ctx->draw_flags &= ~GLES_DRAW_FLAG_PER_SAMPLE;
    }
    /* 15. Transform feedback. */
    if (xfb) {
        bool emulate = true;
        if (!c.indexed && !c.indirect && !cstate_get_xfb_flag(&ctx->draw_state))
            emulate = geometry || tessellation || c.instances > 1 || is_strip(kind);
        const uint64_t captured = (uint64_t)c.instances * (c.ranged ? (uint64_t)c.end - c.start + 1 : count);
        if (!gles_xfb_check_draw(ctx, geometry || tessellation ? stage_output_mode(kind) : c.mode, captured))
            return;
        /* The check marks a draw that would overfill a record; either way
         * the capture job writes what fits. */
        if (emulate)
            cstate_set_xfb_flag(&ctx->draw_state, 1);
    }
    /* 16. */
    if (count == 0)
        return;
    /* 17. Multiview, checked before an indirect draw's command is read:
     * a refused draw waits for no writer of its command. */
    uint32_t views = 1;
    if (!check_multiview(ctx, stages, tessellation, geometry, &views))
        return;
    /* 18. The command on the GPU, or the direct call on the CPU. */
    indirect_bounds bounds = {};
    if (c.indirect) {
        const gles_program_link_result *v = stages.results[GLES_RECORD_VERTEX];
        const link_stage_record *vertex_stage = v && v->instance ? v->instance->stages[LINK_SLOT_VERTEX] : nullptr;
        const gles_program_link_result *g = stages.results[GLES_RECORD_GEOMETRY];
        const link_program *geometry_program = geometry && g && g->instance ? g->instance->program : nullptr;
        if (geometry && !geometry_program) {
            refuse_unbuilt(ctx);
            return;
        }
        const indirect_read read = indirect_read_of(ctx, c, kind, tessellation, geometry_program, fragment_stage,
                                                    views, vertex_stage, &bounds);
        if (read == READ_FAILED)
            return;
        /* A geometry stage's outputs the heap places are plain varyings. */
        const link_stage_record *geometry_stage =
            geometry_program ? g->instance->stages[LINK_SLOT_GEOMETRY] : nullptr;
        if (read == READ_ON_CPU || !emulated_stages_fit_heap(stages) ||
            (bounds.geometry_heap && !heap_places_captured(ctx, geometry_stage))) {
            glesp_draw_indirect_on_cpu(ctx, c.mode, c.indexed ? c.type : 0, c.indices);
            return;
        }
        if (!gles_buffer_track_read(bounds.buffer, request, 0, GLES_RESOURCE_READ) ||
            (bounds.elements && !gles_buffer_track_read(bounds.elements, request, 0, GLES_RESOURCE_READ)))
            return;
        c.first = 0;
        c.instances = bounds.instances;
        /* Jobs whose varyings the patch places for the command's own
         * vertices are built for one. */
        count = bounds.varyings == VARYINGS_HEAP_PADDED ? 1u : bounds.vertices;
        bounds.attributes = vertex_stage ? vertex_stage->layout.attribute_count : 0u;
    }
    /* 19. */
    const bool adjacency = is_adjacency(kind) && !geometry;
    cframe_manager *m = fb->manager;
    /* 20. Rasterizer discard; the feedback buffers are written. A
     * discarded draw whose primitives the CPU counts needs no job. */
    const bool restarted = c.indexed && (kind_of_index & INDEX_RESTART);
    if (!xfb) {
        if ((ctx->draw_flags & GLES_DRAW_FLAG_DISCARD) && !generated)
            return;
        if ((ctx->draw_flags & GLES_DRAW_FLAG_DISCARD) &&
            !(tessellation || geometry || adjacency || restarted || c.indirect)) {
            gles_query_add_primitives_generated(ctx, (uint64_t)c.instances * primitives_of(kind, count));
            return;
        }
    } else {
        const uint32_t no_read = (ctx->draw_flags & (GLES_DRAW_FLAG_DISCARD | GLES_DRAW_FLAG_EMPTY_AREA)) != 0;
        if (!gles_xfb_add_resources(ctx, request, no_read)) {
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
            return;
        }
    }
    /* 27, decided before anything is built: the passes a draw needs and
     * that do not exist yet. */
    /* Capture the builder cannot do itself runs as a compute job after
     * the vertex job: for the vertex stage's outputs, indexed or not. */
    const bool capture_job = xfb && cstate_get_xfb_flag(&ctx->draw_state);
    /* A geometry stage runs as compute jobs between the vertex and tiler
     * jobs (never with several views: refused above). */
    const bool geometry_job = geometry && views == 1;
    /* Tessellation stages run as compute jobs between the vertex and
     * tiler jobs, their final job counting the primitives of a
     * GL_PRIMITIVES_GENERATED query and the indices a capture walks over
     * the evaluation stage's outputs (with a geometry stage after them,
     * its jobs do both); with several views not yet. */
    const bool tess_job = tessellation && views == 1;
    /* The capture job reads the vertex job's outputs, the geometry jobs'
     * through the 32-bit indices with restart they hand the tiler, or the
     * evaluation job's through the domain's indices. */
    const bool capturable =
        capture_job && !adjacency && (!geometry || geometry_job) && (!tessellation || tess_job);
    const bool emulated = (tessellation && !tess_job) || (geometry && !geometry_job) || (adjacency && xfb) ||
                          (capture_job && !capturable);
    if (emulated) {
        refuse_unbuilt(ctx);
        return;
    }
    /* A geometry draw's capture program is selected once its lists are
     * known (one, or one per layer). */
    if (capturable && !geometry_job && !tess_job &&
        !gles_xfb_capture_program_get(ctx, c.indexed, 0, 0, c.mode, &stages))
        return;
    /* 21 and 22. The vertex range and the vertex input. */
    cstate_job_request r = {};
    r.kind = CSTATE_REQUEST_DRAW;
    r.draw_mode = TILER_KINDS[kind];
    r.tiler_kind = CSTATE_KIND_TILER;
    r.view_count = (uint8_t)views;
    /* The combined job draws with its vertex side: neither the indirect
     * patch job, which sizes separate vertex and tiler jobs, nor the
     * discard, which nulls tiler jobs, could handle it. A tessellated
     * command read on the GPU may take it: the patch job sizes only its
     * vertex and control jobs, the tessellation jobs the rest. */
    r.combined_allowed = (!c.indirect || tess_job) && !(ctx->draw_flags & GLES_DRAW_FLAG_DISCARD);
    r.range_count = 1;
    cstate_draw_range range = {};
    cstate_index_info index_info = {};
    uint32_t padding = 0xFFFFFFFFu;
    uint32_t request_flags = 0;
    if (c.indexed && !c.indirect) {
        uint32_t lo = c.start, hi = c.end, range_list = 0;
        if (!gles_vertex_array_prepare_indexed_draw(ctx, request, c.indices, count, kind_of_index, &lo, &hi, c.ranged,
                                                    c.instances, &padding, &range_list, c.base_vertex))
            return;
        range.first = lo;
        range.last = hi;
        index_info.count = count;
        r.index_info = &index_info;
        r.index_range_count = 1;
        r.index_type = kind_of_index & ~INDEX_RESTART;
        r.base_index = (uint32_t)c.base_vertex;
        if (kind_of_index & INDEX_RESTART)
            r.restart_mode = 2;
        request_flags |= REQUEST_ELEMENTS;
    } else {
        /* Varyings the patch job pads for the command: it moves the
         * divisor shifts of attributes stepping per instance, which holds
         * only for a power-of-two padded count. */
        const int indirect = !c.indirect                                ? 0
                             : bounds.varyings == VARYINGS_HEAP_PADDED ? GLES_VERTEX_INDIRECT_PADDED
                                                                        : 1;
        if (!gles_vertex_array_prepare_draw_arrays(ctx, request, (uint32_t)c.first, count, c.instances, &padding,
                                                   indirect))
            return;
        range.first = (uint32_t)c.first;
        range.last = (uint32_t)c.first + count - 1;
        request_flags |= REQUEST_ARRAYS;
        if (c.indexed) {
            /* Read on the GPU: every index of the element buffer, each
             * naming a vertex of the range; the patch job writes the
             * command's. */
            cstate_address_set(&ctx->vertex.bound->input, gles_buffer_gpu_address(bounds.elements));
            index_info.count = bounds.indices;
            r.index_info = &index_info;
            r.index_range_count = 1;
            r.index_type = kind_of_index & ~INDEX_RESTART;
            if (kind_of_index & INDEX_RESTART)
                r.restart_mode = 2;
            request_flags = REQUEST_ELEMENTS;
        }
    }
    r.ranges = &range;
    /* 27, ahead of the draw job: adjacency vertices are dropped by the
     * rewrite job, whose 32-bit indices of lines or triangles (restart
     * indices filling what a run does not draw) the draw reads. */
    if (adjacency) {
        gles_stage_emulation e;
        emulation_record(&e, ctx, c, kind, request, m, views, &list, &stages, count, kind_of_index);
        e.synthesized = e.command_kind = 1;
        if (c.indirect) {
            /* The command the GPU wrote, rewritten for the most it may
             * draw; the patch job then reads the rewritten one. */
            e.indirect_command = bounds.command;
            e.count = c.indexed ? bounds.indices : bounds.vertices;
            if (bounds.adjacency_heap)
                e.rewrite_heap = bounds.heap;
        }
        if (!gles_emu_vertex_stage(&e))
            return;
        if (c.indirect) {
            bounds.index_list = e.rewritten_indices;
            bounds.command = e.rewritten_command;
            bounds.index_kind = GLES_EMU_INDEX_32 | GLES_EMU_INDEX_RESTART;
            bounds.indices = e.rewritten_count;
        }
        cstate_address_set(&ctx->vertex.bound->input, e.rewritten_indices);
        index_info.count = e.rewritten_count;
        r.index_info = &index_info;
        r.index_range_count = 1;
        r.index_type = e.index_type & ~INDEX_RESTART;
        r.restart_mode = 2;
        r.base_index = c.indexed ? (uint32_t)c.base_vertex : 0u;
    }
    /* 23. */
    r.flags = request_flags | ((ctx->capabilities & GLES_CAP_SAMPLE_SHADING) ? 0u : REQUEST_NO_SAMPLE_SHADING) |
              (request->flags & (GLES_DRAW_REQUEST_FAST_EXTERNAL | GLES_DRAW_REQUEST_NATIVE_EXTERNAL));
    /* 25. Instancing: the padded count the vertex input was laid out for
     * (its instanced attributes step by it). */
    if (c.instances > 1) {
        r.instance_count = c.instances;
        r.padded_count = padding != 0xFFFFFFFFu ? (uint8_t)padding : 0;
    }
    /* The draw's own driver words: the base vertex of an indexed draw and
     * the primitive count (ES draws have no base instance), and the bases
     * the running indices add for the revision the programs were compiled
     * for (the device's). */
    uint8_t filled[GLES_NON_RMU_BUFFER_BYTES] = {};
    {
        const int32_t base_vertex = c.indexed ? c.base_vertex : 0;
        const uint32_t primitives = (uint32_t)primitives_of(kind, count);
        memcpy(filled + CMPBE_DRIVER_WORD_BASE_VERTEX, &base_vertex, CMPBE_DRIVER_WORD_BASE_VERTEX_SIZE);
        memcpy(filled + CMPBE_DRIVER_WORD_PRIMITIVE_COUNT, &primitives, CMPBE_DRIVER_WORD_PRIMITIVE_COUNT_SIZE);
        cmpbe_driver_words_set_index_bases(filled, ctx->hw_rev, base_vertex, 0);
    }
    /* The geometry and tessellation jobs write further words into the
     * block: such a draw's block is its own. */
    uint8_t *words = nullptr;
    if (!gles_draw_setup_stage_extras(ctx, &stages, filled, !geometry_job && !tess_job, &words))
        return;
    /* 26. The capture job reads a vertex job of its own. */
    if (capturable)
        r.combined_allowed = 0;
    /* The geometry stage's jobs ahead of the draw's: the primitive job,
     * then the vertex, geometry and tiler jobs of the draw. */
    gles_stage_emulation e;
    gles_xfb_draw d = {};
    d.ctx = ctx;
    d.state = &ctx->draw_state;
    d.list = &list;
    d.stages = &stages;
    gles_xfb_vertex_data *vertex_data = nullptr;
    /* The capture's vertex_data record, which the stage's jobs complete with
     * what only the GPU knows. */
    const auto take_vertex_data = [&]() {
        d.instance_count = 1;
        d.index_code = GLES_EMU_INDEX_32;
        cstate_set_sysval(&ctx->draw_state, GLES_EMU_SLOT_XFB_VERTEX_DATA, nullptr, 0);
        vertex_data = gles_xfb_vertex_data_get(d);
        e.xfb_vertex_data = (uint64_t)(uintptr_t)vertex_data;
        return vertex_data != nullptr;
    };
    /* The capture's output table, taken before the stage's jobs when one
     * of them writes its index input (the last record). */
    const auto take_capture_table = [&]() {
        const uint32_t bytes = gles_xfb_capture_table_bytes(stages);
        if (bytes == 0) {
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
            return false;
        }
        d.output_table = glesp_emu_alloc(&e, bytes);
        d.output_table_bytes = bytes;
        e.xfb_index_entry = d.output_table ? d.output_table + bytes - 16u : 0u;
        return d.output_table != 0;
    };
    if (geometry_job || tess_job) {
        emulation_record(&e, ctx, c, kind, request, m, views, &list, &stages, count, kind_of_index);
        e.indirect = c.indirect ? 1u : 0u;
        /* Read on the GPU: patches, or primitives, of every index the
         * element buffer holds. */
        if (c.indirect && c.indexed)
            e.count = bounds.indices;
        /* Of arrays whose varyings the patch job pads, one patch (it lays
         * out the command's). */
        if (c.indirect && bounds.own_patches) {
            e.count = bounds.patch_vertices;
            e.indirect_own_patches = 1;
        }
        /* Through a geometry stage, one primitive. */
        if (c.indirect && bounds.own_primitives && !tess_job) {
            e.count = bounds.primitive_words;
            e.geometry_own_primitives = 1;
        }
    }
    if (tess_job) {
        e.tessellation = 1;
        e.primitive = TILER_KINDS[kind];
        e.driver_words = words;
        e.count_primitives = generated;
        e.query_counter = gles_query_generated_counter_address(ctx);
        /* The final job writes the capture's index count (the geometry
         * jobs, when a geometry stage follows). */
        if (capturable && !geometry_job && !take_vertex_data())
            return;
        e.vertex_stride = c.instances > 1 ? (2u * (r.padded_count >> 5) + 1u) << (r.padded_count & 31u) : count;
        /* Read on the GPU, the domain's points and indices come from the
         * batch's varying heap, sized for the totals the command's patches
         * make, not for the most levels (captured too, but through a
         * geometry stage). */
        e.geometry = geometry_job ? 1u : 0u;
        if (c.indirect && (!capturable || !geometry_job) && m && m->frame)
            if (cframe_region *region = cframe_frame_get_region(m->frame))
                e.tess_heap = region->handle.gpu_va;
        /* An index names the vertex job's slot index + base vertex - first. */
        const int32_t bias = c.indexed ? (int32_t)((uint32_t)c.base_vertex - range.first) : 0;
        /* A geometry stage after the domain then has its memory placed
         * after the domain's too. */
        if (c.indirect && geometry_job && bounds.geometry_heap)
            e.geometry_heap = e.tess_heap;
        if (!gles_emu_tessellation_stage(&e, bias))
            return;
        if (!e.tess_heap)
            e.geometry_heap = 0;
        /* Captured from the heap's lists: the final job points the
         * capture's index input at the one the counting jobs placed. */
        if (capturable && !geometry_job && e.tess_heap && !take_capture_table())
            return;
        /* A direct call's domain lists are sized here, for the largest
         * levels; the geometry stage after them takes its memory from the
         * heap once the domain's totals are known, as a command read on
         * the GPU does (sized for the largest levels its outputs could
         * pass what a draw's memory holds). A capture's lists are not
         * placed there. */
        if (!c.indirect && geometry_job && !capturable && m && m->frame)
            if (cframe_region *region = cframe_frame_get_region(m->frame))
                e.geometry_heap = region->handle.gpu_va;
        /* Read on the GPU under capture, the domain's lists are the jobs'
         * own and the stage's one list, placed in the heap after them for
         * the primitives they hold, is walked by the capture at its claim
         * (the lists of layers are not placed there). */
        if (c.indirect && geometry_job && capturable && bounds.geometry_heap && m && m->frame &&
            one_list(stages.results[GLES_RECORD_GEOMETRY]->instance->program))
            if (cframe_region *region = cframe_frame_get_region(m->frame))
                e.geometry_heap = region->handle.gpu_va;
        /* Instances from the heap, or more patches than the lists built
         * here are sized for, need every list from it. */
        if (c.indirect && !e.tess_heap &&
            (bounds.varyings != VARYINGS_BUILT || (uint64_t)bounds.patches * bounds.instances > INDIRECT_PATCHES)) {
            refuse_unbuilt(ctx);
            return;
        }
        if (e.tess_draw.patches == 0)
            return; /* no whole patch */
        r.tessellation = &e.tess_draw;
        /* Without a geometry stage the evaluation stage may run in one
         * combined job with the tiler (when its program has the position
         * half); the final job writes that job's counts. */
        if (geometry_job)
            r.combined_allowed = 0;
        if (geometry_job) {
            /* The geometry stage's input primitives are the domain's: the
             * evaluation job's points named by the domain's 32-bit
             * indices, every instance's patches in the one list, so that
             * the stage sees one instance of up to the list's capacity of
             * primitives, as many as the final job counts. */
            const link_program *t = stages.results[GLES_RECORD_TESS_EVALUATION]->instance->program;
            e.geometry_input = t->tes_point_mode             ? GLES_PRIM_POINTS
                               : t->tes_primitive_mode == 1 ? GLES_PRIM_LINES
                                                            : GLES_PRIM_TRIANGLES;
            e.index_address = e.tess_draw.indices;
            e.index_type = GLES_EMU_INDEX_32;
            e.count = e.tess_draw.index_count;
            e.first_vertex = 0;
            e.vertex_first = 0;
            e.vertex_stride = 0;
        }
    }
    if (geometry_job) {
        e.geometry = 1;
        if (!tess_job)
            e.geometry_input = MODES[c.mode].kind;
        e.driver_words = words;
        e.draw_layers = gles_get_draw_layers(fb);
        /* The geometry jobs count the primitives the stage emits. */
        e.count_primitives = generated;
        e.query_counter = gles_query_generated_counter_address(ctx);
        e.xfb = capturable;
        /* The geometry jobs complete the capture's record when only the
         * GPU knows the indices captured. */
        if (capturable && !take_vertex_data())
            return;
        if (!tess_job) {
            /* An index names the vertex job's slot index + base vertex - first. */
            e.vertex_first = range.first - (c.indexed ? (uint32_t)c.base_vertex : 0u);
            e.vertex_stride =
                c.instances > 1 ? (2u * (r.padded_count >> 5) + 1u) << (r.padded_count & 31u) : count;
        }
        /* After tessellation the stage's one instance holds them all; the
         * tessellation jobs still count the patches of every instance. */
        const uint32_t instances = e.instance_count;
        if (tess_job)
            e.instance_count = 1;
        if (c.indirect && bounds.geometry_heap && !tess_job)
            e.geometry_heap = bounds.heap;
        const int staged = gles_emu_geometry_stage(&e);
        e.instance_count = instances;
        if (!staged)
            return;
        if (e.geometry_draw.index_count == 0)
            return; /* no primitive reaches the geometry stage */
        r.geometry = &e.geometry_draw;
        r.combined_allowed = 0;
    }
    const uint32_t first_draw_job = list.job_count;
    const int status = cstate_build_job(&ctx->draw_state, &r, &list);
    if (status != 0) {
        if (status == 3)
            refuse_unbuilt(ctx);
        else
            gles_set_error_from_result(ctx, status);
        return;
    }
    /* After tessellation the geometry stage's primitive job follows the
     * tessellation jobs, which set where it goes. */
    if (tess_job && !gles_emu_tessellation_draw_jobs(&e))
        return;
    if (tess_job && c.indirect) {
        bounds.control_job = list.jobs[e.tess_draw.control_job].descriptor;
        bounds.drawn_patches = e.indirect_patches;
        bounds.tess_heap = e.tess_heap;
        bounds.tess_invocations = e.tess_draw.invocations;
        bounds.tess_counts = e.tess_counts;
        memcpy(bounds.tess_count_jobs, e.tess_count_jobs, sizeof(bounds.tess_count_jobs));
        const gles_program_link_result *t = stages.results[GLES_RECORD_TESS_CONTROL];
        bounds.control = t && t->instance ? t->instance->stages[LINK_SLOT_TESS_CONTROL] : nullptr;
        bounds.driver_words = (uint64_t)(uintptr_t)words;
    }
    if (geometry_job && !gles_emu_geometry_draw_jobs(&e))
        return;
    if (geometry_job && c.indirect && !tess_job) {
        bounds.geometry_draw = e.scratch_constants;
        bounds.driver_words = (uint64_t)(uintptr_t)words;
        if (bounds.geometry_heap) {
            const cstate_geometry_draw &g = e.geometry_draw;
            const gles_program_link_result *gr = stages.results[GLES_RECORD_GEOMETRY];
            bounds.geometry_output_job = list.jobs[g.output_job].descriptor;
            bounds.geometry_tiler_job = list.jobs[g.tiler_job].descriptor;
            bounds.geometry_varyings = gpu_uvec2_get(
                reinterpret_cast<const gpu_compute_job *>(bounds.geometry_output_job)->dcd.secondary_attr_buffer_array_address);
            bounds.geometry_stage = gr && gr->instance ? gr->instance->stages[LINK_SLOT_GEOMETRY] : nullptr;
            bounds.geometry_invocations = e.geometry_stage_invocations;
            bounds.geometry_vertices = e.geometry_vertices_most;
            bounds.geometry_indices = e.geometry_indices_most;
            bounds.geometry_counted = g.counted != 0;
            bounds.geometry_rows = g.row_bits ? 1u << g.row_bits : 1u;
            bounds.geometry_count_words = e.geometry_count_words;
            bounds.geometry_tilers = g.layers ? g.layers : 1u;
            bounds.geometry_fill_job = reinterpret_cast<const uint8_t *>((uintptr_t)e.geometry_fill_job);
            for (uint32_t j = 0; j < 2; ++j)
                bounds.geometry_block_jobs[j] = reinterpret_cast<const uint8_t *>((uintptr_t)e.geometry_block_jobs[j]);
            bounds.geometry_most = e.geometry_most;
        }
    }
    /* Captured and read on the GPU: the capture job's record is the
     * draw's own, taken before the patch job that completes it; the
     * capture job is built first, the patch job also moving its index
     * input to the command's first index. */
    const bool capture_read = c.indirect && capturable && !geometry_job && !tess_job;
    /* A geometry stage's or the tessellation jobs complete their capture
     * record themselves; their capture job is built before the patch job
     * too, while the stage's job indices still hold. */
    const bool capture_first = capture_read || (c.indirect && capturable);
    if (capture_read) {
        d.instance_count = c.instances;
        d.vertex_count = c.indexed ? bounds.indices : count;
        d.padded = r.padded_count;
        d.index_code = c.indexed ? kind_of_index & ~INDEX_RESTART : 0u;
        cstate_set_sysval(&ctx->draw_state, GLES_EMU_SLOT_XFB_VERTEX_DATA, nullptr, 0);
        vertex_data = gles_xfb_vertex_data_get(d);
        if (!vertex_data)
            return;
        bounds.capture_record = (uint64_t)(uintptr_t)vertex_data;
        if (c.indexed)
            d.index_offset_word = &bounds.capture_index_word;
    }
    /* The patch job, and the frame of a batch whose heap the draw uses. */
    const auto patch = [&]() {
        if (c.indirect && !add_indirect_patch_job(ctx, &list, first_draw_job, bounds))
            return false;
        if ((c.indirect && (bounds.varyings != VARYINGS_BUILT || bounds.adjacency_heap || bounds.geometry_heap ||
                            (tess_job && e.tess_heap))) ||
            (tess_job && e.geometry_heap)) {
            const int result = track_heap_frame(ctx, m);
            if (result != 0) {
                gles_set_error_from_result(ctx, result);
                return false;
            }
        }
        return true;
    };
    if (!capture_first && !patch())
        return;
    if (capturable) {
        /* A geometry stage's one list that the heap holds (placed by the
         * patch job, or by the primitive job after tessellation). */
        bool heap_list = false;
        d.vertex_job = list.job_count;
        for (uint32_t j = first_draw_job; j < list.job_count && d.vertex_job == list.job_count; ++j)
            if (list.jobs[j].kind == CSTATE_KIND_VERTEX)
                d.vertex_job = j;
        d.instance_count = c.instances;
        d.vertex_count = count;
        d.padded = r.padded_count;
        if (geometry_job) {
            /* Every vertex the geometry jobs wrote, once, in the order
             * their indices name them: from the one list, whose indices
             * the jobs did not write are restart indices, or from the
             * lists of the layers, merged back into emission order, whose
             * records and total the starts job writes. */
            d.vertex_job = e.geometry_draw.output_job;
            d.geometry = 1;
            d.instance_count = 1;
            d.vertex_count = e.geometry_draw.index_count;
            d.padded = 0;
            d.index_address = e.geometry_draw.indices;
            d.layered = e.xfb_lists != 0;
            d.layer_lists = e.xfb_lists;
            d.layer_list_count = e.xfb_list_count;
            /* Placed by the patch job in the heap: the index input spans
             * the heap's region from its start, the patch job moving it to
             * the list's claim and the geometry jobs writing the indices
             * they wrote into the record (none until then). */
            heap_list = c.indirect && !d.layered && (tess_job ? e.geometry_heap != 0 : bounds.geometry_heap);
            if (heap_list) {
                d.index_address = tess_job ? e.geometry_heap : bounds.heap;
                d.vertex_count = CFRAME_REGION_SIZE / 4u;
                d.index_offset_word = &bounds.capture_list_word;
            }
            if (!d.layered)
                vertex_data->vertex_count = heap_list ? 0u : d.vertex_count;
            if (!gles_xfb_capture_program_get(ctx, 1, 1, d.layered, stage_output_mode(kind), &stages))
                return;
        } else if (tess_job) {
            /* The evaluation stage's outputs, in the order the domain's
             * indices name them, as many as the final job counted. */
            d.vertex_job = e.tess_draw.evaluation_job;
            d.tessellation = 1;
            d.instance_count = 1;
            /* From the heap the index input starts empty. */
            d.vertex_count = d.output_table ? 0u : e.tess_draw.index_count;
            d.padded = 0;
            d.index_address = e.tess_draw.indices;
            if (!gles_xfb_capture_program_get(ctx, 1, 1, 0, stage_output_mode(kind), &stages))
                return;
        } else if (c.indexed) {
            /* Index i names the vertex job's slot i + base vertex - first
             * vertex of the range it shaded. */
            d.vertex_offset = range.first - (uint32_t)c.base_vertex;
            d.index_code = kind_of_index & ~INDEX_RESTART;
            d.index_address = cstate_address_get(&ctx->vertex.bound->input);
            /* Read on the GPU: every index of the element buffer. */
            if (capture_read)
                d.vertex_count = bounds.indices;
        }
        /* The vertex_data record belongs to this draw alone (a stage's
         * jobs left theirs; cleared only then, so that equal captured
         * draws leave the draw state unchanged). */
        if (!geometry_job && !tess_job && !bounds.capture_record &&
            cstate_get_sysval(&ctx->draw_state, GLES_EMU_SLOT_XFB_VERTEX_DATA))
            cstate_set_sysval(&ctx->draw_state, GLES_EMU_SLOT_XFB_VERTEX_DATA, nullptr, 0);
        if (!gles_xfb_capture_dispatch(d))
            return;
        if ((c.indexed && capture_read && !bounds.capture_index_word) || (heap_list && !bounds.capture_list_word)) {
            refuse_unbuilt(ctx);
            return;
        }
        /* After tessellation the primitive job places the list: a job
         * after it moves the capture there. */
        if (heap_list && tess_job) {
            if (!gles_emu_geometry_capture_list_job(&e, bounds.capture_list_word, d.vertex_job))
                return;
            bounds.capture_list_word = 0; /* the patch job leaves it */
        }
    }
    if (capture_first && !patch())
        return;
    /* Rasterizer discard with work still to do (capture, counting): the
     * primitives are made, captured and counted, but reach no pixel. */
    if (ctx->draw_flags & GLES_DRAW_FLAG_DISCARD)
        for (uint32_t j = first_draw_job; j < list.job_count; ++j)
            if (list.jobs[j].kind == CSTATE_KIND_TILER)
                for (uint32_t k = 0; k < (list.jobs[j].count ? list.jobs[j].count : 1u); ++k)
                    reinterpret_cast<cframe_job_header *>(list.jobs[j].descriptor + (size_t)GPU_TILER_JOB_BYTES * k)
                        ->type = CFRAME_JOB_NULL;
    /* 27. Primitives the CPU cannot count from the call alone. */
    uint64_t generated_count =
        geometry_job || tess_job || c.indirect ? 0u : (uint64_t)c.instances * primitives_of(kind, count);
    if (generated && restarted && !geometry_job && !tess_job && !c.indirect &&
        !glesp_draw_count_primitives_generated(ctx, &list, kind, kind_of_index, c.indices, count, c.instances,
                                               &generated_count))
        return;
    /* 28. */
    list.caller_words[0] |= write_mask | CFRAME_OP_GEOMETRY;
    list.caller_words[1] |= access_mask;
    if (xfb || generated)
        list.caller_words[0] |= CFRAME_OP_WORK_8;
    if (flags & DRAW_FLAG_PASS_ON)
        list.caller_words[0] |= CFRAME_OP_WORK_10;
    if (flags & GLES_DRAW_FLAG_OCCLUSION_QUERY)
        list.caller_words[0] |= CFRAME_OP_WORK_20;
    if (!gles_draw_commit_resources(ctx, request, m, &list))
        return;
    if (generated)
        gles_query_add_primitives_generated(ctx, generated_count);
    /* 29. Captured primitives of a draw the builder captured itself. */
    if (xfb && !capturable && (flags & GLES_DRAW_FLAG_WRITTEN_QUERY))
        gles_query_add_primitives_written(ctx, kind == 1 ? 1u : kind == 2 ? 2u : 8u, count, c.instances);
}

int check_instances(gles_context *ctx, GLsizei instances)
{
    if (instances < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_PRIMCOUNT_NEGATIVE);
        return 0;
    }
    return instances > 0;
}

draw_call arrays(GLenum mode, GLint first, GLsizei count, uint32_t instances)
{
    draw_call c = {};
    c.mode = mode;
    c.first = first;
    c.count = count;
    c.instances = instances;
    return c;
}

draw_call elements(GLenum mode, GLsizei count, GLenum type, const void *indices, uint32_t instances,
                   GLint base_vertex)
{
    draw_call c = {};
    c.mode = mode;
    c.count = count;
    c.type = type;
    c.indices = indices;
    c.instances = instances;
    c.base_vertex = base_vertex;
    c.indexed = true;
    return c;
}

/* A ranged draw's vertex range after the base vertex, computed in 64 bits:
 * a range that leaves the 32-bit vertex space cannot be drawn. */
int ranged(gles_context *ctx, draw_call *c, GLuint start, GLuint end, GLint base_vertex)
{
    if (end < start) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_END_BELOW_START);
        return 0;
    }
    const int64_t lo = (int64_t)start + base_vertex, hi = (int64_t)end + base_vertex;
    if ((uint64_t)end - start + 1 > UINT32_MAX || lo < 0 || hi > (int64_t)UINT32_MAX) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    c->start = (uint32_t)lo;
    c->end = (uint32_t)hi;
    c->ranged = true;
    return 1;
}

/* Rebases `count` indices of `type` at `first` of the element buffer by
 * `base_vertex` into a block of 32-bit indices from the context's heap
 * (the caller frees it);
 * a restart index stays the 32-bit one. Null after recording the error. */
uint32_t *glesp_rebase_indices(gles_context *ctx, gles_buffer_instance *elements, GLenum type, uint32_t first,
                               uint32_t count, int32_t base_vertex)
{
    const uint32_t size = type == GL_UNSIGNED_BYTE ? 1u : type == GL_UNSIGNED_SHORT ? 2u : 4u;
    /* In 64 bits: a first index near 2^32 must not wrap past the check. */
    if ((uint64_t)first + count > elements->size / size) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return nullptr;
    }
    cobj_surface_instance *storage = nullptr;
    int status = gles_buffer_prepare_read(elements, &storage);
    if (status == 3 && elements->mapped)
        return nullptr; /* the live mapping was recorded */
    cobj_surface_mapping *m = nullptr;
    if (status == 0)
        status = cobj_surface_map(&m, storage, &storage->planes[0].memory, (uint64_t)first * size,
                                  (uint64_t)count * size);
    uint32_t *rebased = status == 0 ? static_cast<uint32_t *>(cmem_heap_alloc(ctx->heap, (size_t)count * 4)) : nullptr;
    if (!rebased) {
        if (m)
            cobj_surface_unmap(m);
        gles_set_error_from_result(ctx, status != 0 ? status : 1);
        return nullptr;
    }
    cmem_mapping_sync_to_cpu(&m->mapping);
    const uint8_t *in = static_cast<const uint8_t *>(m->mapping.cpu);
    const bool restart = (ctx->capabilities & GLES_CAP_PRIMITIVE_RESTART) != 0;
    const uint32_t restart_index = size == 1 ? 0xFFu : size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index;
        if (size == 1) {
            index = in[i];
        } else if (size == 2) {
            uint16_t v;
            memcpy(&v, in + 2 * (size_t)i, 2);
            index = v;
        } else {
            memcpy(&index, in + 4 * (size_t)i, 4);
        }
        rebased[i] = restart && index == restart_index ? 0xFFFFFFFFu : index + (uint32_t)base_vertex;
    }
    cobj_surface_unmap(m);
    return rebased;
}

/* An indirect draw read on the CPU: arrays take {count, instances, first,
 * reserved}, elements {count, instances, first index, base vertex,
 * reserved}; a non-zero base vertex is applied to the indices here, which
 * are then drawn from a copy as client indices while the application's
 * element buffer stays bound. */
void glesp_draw_indirect_on_cpu(gles_context *ctx, GLenum mode, GLenum type, const void *indirect)
{
    const bool indexed = type != 0;
    uint32_t command[5] = {};
    if (!gles_read_indirect_command(ctx, gles_buffer_slot_get(ctx, GLES_BUFFER_SLOT_DRAW_INDIRECT),
                                    (int64_t)(intptr_t)indirect, 0, indexed ? 20u : 16u, command))
        return;
    const GLsizei count = (GLsizei)command[0], instances = (GLsizei)command[1];
    if (!indexed) {
        gles_draw_arrays_instanced(ctx, mode, (GLint)command[2], count, instances);
        return;
    }
    gles_vertex_array *va = ctx->vertex.bound;
    gles_buffer_instance *elements = va->element_buffer;
    if (!elements) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_INDEX_BUFFER_UNBOUND);
        return;
    }
    gles_buffer_sync_instance(elements);
    const uint32_t size = type == GL_UNSIGNED_BYTE ? 1u : type == GL_UNSIGNED_SHORT ? 2u : 4u;
    const int32_t base_vertex = (int32_t)command[3];
    if (base_vertex == 0) {
        const uint64_t offset = (uint64_t)command[2] * size;
        if (offset > UINTPTR_MAX) {
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
            return;
        }
        gles_draw_elements_instanced(ctx, mode, count, type, reinterpret_cast<const void *>((uintptr_t)offset),
                                     instances);
        return;
    }
    if (count <= 0 || instances <= 0) {
        /* Nothing to rebase: the direct call's checks alone. */
        gles_draw_elements_instanced(ctx, mode, count, type, nullptr, instances);
        return;
    }
    uint32_t *rebased = glesp_rebase_indices(ctx, elements, type, command[2], (uint32_t)count, base_vertex);
    if (!rebased)
        return;
    va->element_buffer = nullptr;
    gles_draw_elements_instanced(ctx, mode, count, GL_UNSIGNED_INT, rebased, instances);
    va->element_buffer = elements;
    cmem_heap_free(rebased);
}

} // namespace

int gles_read_indirect_command(gles_context *ctx, gles_buffer_instance *buffer, int64_t offset,
                               int negative_is_value_error, uint32_t size, uint32_t *words)
{
    if (buffer)
        gles_buffer_sync_instance(buffer);
    if (!gles_check_indirect_buffer(ctx, buffer, offset, negative_is_value_error, size))
        return 0;
    cobj_surface_instance *storage = nullptr;
    int status = gles_buffer_prepare_read(buffer, &storage);
    if (status == 3 && buffer->mapped)
        return 0; /* the live mapping was recorded */
    cobj_surface_mapping *m = nullptr;
    if (status == 0)
        status = cobj_surface_map(&m, storage, &storage->planes[0].memory, (uint64_t)offset, size);
    if (status != 0) {
        gles_set_error_from_result(ctx, status);
        return 0;
    }
    cmem_mapping_sync_to_cpu(&m->mapping);
    memcpy(words, m->mapping.cpu, size);
    cobj_surface_unmap(m);
    return 1;
}

/* ---- Entries ---- */

void gles_draw_arrays(gles_context *ctx, GLenum mode, GLint first, GLsizei count)
{
    glesp_draw(ctx, arrays(mode, first, count, 1));
}

void gles_draw_arrays_instanced(gles_context *ctx, GLenum mode, GLint first, GLsizei count, GLsizei instancecount)
{
    if (check_instances(ctx, instancecount))
        glesp_draw(ctx, arrays(mode, first, count, (uint32_t)instancecount));
}

void gles_draw_elements(gles_context *ctx, GLenum mode, GLsizei count, GLenum type, const void *indices)
{
    glesp_draw(ctx, elements(mode, count, type, indices, 1, 0));
}

void gles_draw_elements_instanced(gles_context *ctx, GLenum mode, GLsizei count, GLenum type, const void *indices,
                                  GLsizei instancecount)
{
    if (check_instances(ctx, instancecount))
        glesp_draw(ctx, elements(mode, count, type, indices, (uint32_t)instancecount, 0));
}

void gles_draw_range_elements(gles_context *ctx, GLenum mode, GLuint start, GLuint end, GLsizei count, GLenum type,
                              const void *indices)
{
    gles_draw_range_elements_base_vertex(ctx, mode, start, end, count, type, indices, 0);
}

void gles_draw_elements_base_vertex(gles_context *ctx, GLenum mode, GLsizei count, GLenum type, const void *indices,
                                    GLint basevertex)
{
    glesp_draw(ctx, elements(mode, count, type, indices, 1, basevertex));
}

void gles_draw_range_elements_base_vertex(gles_context *ctx, GLenum mode, GLuint start, GLuint end, GLsizei count,
                                          GLenum type, const void *indices, GLint basevertex)
{
    draw_call c = elements(mode, count, type, indices, 1, basevertex);
    if (ranged(ctx, &c, start, end, basevertex))
        glesp_draw(ctx, c);
}

void gles_draw_elements_instanced_base_vertex(gles_context *ctx, GLenum mode, GLsizei count, GLenum type,
                                              const void *indices, GLsizei instancecount, GLint basevertex)
{
    if (check_instances(ctx, instancecount))
        glesp_draw(ctx, elements(mode, count, type, indices, (uint32_t)instancecount, basevertex));
}

/* Indirect draws read count and instances on the GPU; 3 and 2 stand in
 * for them in the checks. */
void gles_draw_arrays_indirect(gles_context *ctx, GLenum mode, const void *indirect)
{
    draw_call c = arrays(mode, 0, 3, 2);
    c.indices = indirect;
    c.indirect = true;
    glesp_draw(ctx, c);
}

void gles_draw_elements_indirect(gles_context *ctx, GLenum mode, GLenum type, const void *indirect)
{
    draw_call c = elements(mode, 3, type, indirect, 2, 0);
    c.indirect = true;
    glesp_draw(ctx, c);
}

/* ---- Helpers ---- */

int gles_check_indirect_buffer(gles_context *ctx, const gles_buffer_instance *buffer, int64_t offset,
                               int negative_is_value_error, uint32_t size)
{
    if (offset < 0) {
        if (negative_is_value_error)
            gles_set_error(ctx, GLES_INVALID_VALUE, MSG_OFFSET_NEGATIVE);
        else
            gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_OFFSET_BEYOND);
        return 0;
    }
    if (offset % 4 != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_OFFSET_ALIGNMENT);
        return 0;
    }
    if (!buffer) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_INDIRECT_UNBOUND);
        return 0;
    }
    /* Compared without a sum that could wrap. */
    if (size > buffer->size || (uint64_t)offset > buffer->size - size) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_OFFSET_BEYOND);
        return 0;
    }
    return 1;
}

void gles_draw_job_list_init(cstate_job_list *list, cstate_job_entry *entries, uint32_t capacity)
{
    memset(list, 0, sizeof(*list));
    list->bounds[2] = list->bounds[3] = 0xFFFFu;
    list->layer = -2;
    list->last_job = 0xFFFFFFFEu;
    list->jobs = entries;
    list->job_capacity = capacity;
}

static_assert(sizeof(cframe_resource_use) == sizeof(gles_resource_entry), "resource lists are handed over as they are");
static_assert(offsetof(cframe_resource_use, slot) == offsetof(gles_resource_entry, selector), "resource lists");

int gles_draw_commit_resources(gles_context *ctx, gles_draw_request *request, cframe_manager *m,
                               cstate_job_list *list)
{
    const cframe_resource_use *writes = reinterpret_cast<const cframe_resource_use *>(request->writes);
    const cframe_resource_use *reads = reinterpret_cast<const cframe_resource_use *>(request->reads);
    int status = cframe_manager_use_resources_write(m, writes, request->counts[GLES_RESOURCE_WRITE]);
    if (status == 0)
        status = cframe_manager_use_resources_read(m, reads, request->counts[GLES_RESOURCE_READ]);
    if (status == 0 && request->extra_count)
        status = cframe_manager_keep_list(m, request->extra, request->extra_count);
    for (uint32_t i = 0; i < request->extra_count; ++i)
        cutils_refcount_release(request->extra[i]);
    request->extra_count = 0;
    if (status == 0)
        status = cframe_manager_add_job(m, list);
    if (status == 0)
        return 1;
    /* No stale writer is waited for. */
    for (uint32_t i = 0; i < request->counts[GLES_RESOURCE_WRITE]; ++i)
        if (request->writes[i].tracker)
            cdeps_tracker_reset(request->writes[i].tracker);
    gles_set_error_from_result(ctx, status);
    return 0;
}

namespace {

struct constant_link {
    uint8_t kind, earlier, flag;
};

constexpr constant_link CONSTANT_LINKS[] = {
#define GLES_DRAW_CONSTANT_LINK(kind, earlier, flag) { kind, earlier, flag },
#include "gles/src/zuno_gles_draw_constants.def"
#undef GLES_DRAW_CONSTANT_LINK
};

} // namespace

uint32_t glesp_draw_number_constants(uint32_t used, uint32_t views, int32_t slots[GLES_DRAW_CONSTANT_KINDS],
                                     int32_t links[GLES_DRAW_CONSTANT_KINDS])
{
    uint32_t next = 0;
    for (uint32_t k = 0; k < GLES_DRAW_CONSTANT_KINDS; ++k) {
        links[k] = -1;
        if (!(used >> k & 1u)) {
            slots[k] = -1;
            continue;
        }
        slots[k] = (int32_t)next;
        next += k == GLES_DRAW_CONSTANT_PER_VIEW ? (views ? views : 1) : 1;
    }
    /* What a kind offers the kinds after it: its slot, or what an unused
     * kind was passed on. */
    int32_t offered[GLES_DRAW_CONSTANT_KINDS];
    for (uint32_t k = 0; k < GLES_DRAW_CONSTANT_KINDS; ++k)
        offered[k] = slots[k];
    for (const constant_link &row : CONSTANT_LINKS) {
        const int32_t earlier = offered[row.earlier];
        if (slots[row.kind] < 0) {
            if (earlier >= 0)
                offered[row.kind] = earlier;
            continue;
        }
        if (row.flag && links[row.kind] == -1)
            links[row.kind] = -2;
        if (earlier >= 0)
            links[row.kind] = earlier;
    }
    return next;
}
