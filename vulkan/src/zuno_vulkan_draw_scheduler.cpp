/* The draw scheduler: the draws of a subpass write their parameters into
 * 160-byte records of a batch of 64, one scheduler compute job runs over a
 * batch before the draws' own jobs, and the draws' jobs wait in lists (and a
 * ring of the last eight ordered jobs) until a finish moves them, in a fixed
 * order, to the end of the recorder's current chain. Jobs are linked only by
 * CPU writes of their next-job words. */
#include <stddef.h>
#include <string.h>

#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_boundary.h"

namespace {

/* The internal program every batch job runs. */
const vkp_internal_shader_id DRAWCALLS_PROGRAM = 20;

/* What starting a batch takes from the builder's GPU part. */
enum : uint32_t {
    BATCH_BYTES = sizeof(vkp_draw_batch),
    NULL_JOB_BYTES = 32,
    DRAW_RECORD_BYTES = VKP_SCHEDULER_BATCH_DRAWS * VKP_SCHEDULER_DRAW_RECORD_BYTES,
    STAGE0_TABLE_BYTES = VKP_SCHEDULER_BATCH_DRAWS * 16,
    STAGE9_TABLE_BYTES = (VKP_SCHEDULER_BATCH_DRAWS + VKP_SCHEDULER_PENDING) * 16,
    PENDING_BLOCK_BYTES = VKP_SCHEDULER_PENDING * sizeof(vkp_scheduler_pending),
    /* Every piece with its worst alignment gap: the batch and the draw
     * records 8-aligned, the null job behind its prefix and the three
     * tables 64-aligned. */
    BATCH_START_BYTES = BATCH_BYTES + 7 + VKP_JOB_PREFIX_BYTES + 63 + NULL_JOB_BYTES +
                        DRAW_RECORD_BYTES + 7 + STAGE0_TABLE_BYTES + 63 + STAGE9_TABLE_BYTES +
                        63 + PENDING_BLOCK_BYTES + 63,
};
static_assert(PENDING_BLOCK_BYTES == 144, "pending block of a batch");
static_assert(STAGE9_TABLE_BYTES == 1120, "stage-9 table of a batch");

uint16_t load16(const uint8_t *job, uint32_t at)
{
    uint16_t v;
    memcpy(&v, job + at, 2);
    return v;
}
void store16(uint8_t *job, uint32_t at, uint32_t v)
{
    vkp_job_store16(job, at, v);
}
uint8_t *next_of(const uint8_t *job)
{
    uint64_t next;
    memcpy(&next, job + VKP_JOB_NEXT, 8);
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(next));
}
void set_next(uint8_t *job, const uint8_t *next)
{
    vkp_job_set_next(job, next);
}
uint64_t address_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }

void list_append(vkp_job_list *list, uint8_t *job)
{
    vkp_job_list_append(list, job);
}
/* Appends every job of a chain linked through its next-job words. */
void list_append_run(vkp_job_list *list, uint8_t *first)
{
    for (uint8_t *job = first, *next; job; job = next) {
        next = next_of(job);
        list_append(list, job);
    }
}
/* Moves a whole list behind the chain's last job. */
void chain_take(vkp_job_chain *chain, vkp_job_list *list)
{
    if (!list->first)
        return;
    set_next(list->last, nullptr);
    if (chain->last_job)
        set_next(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(chain->last_job)), list->first);
    else
        chain->first_job = address_of(list->first);
    chain->last_job = address_of(list->last);
    *list = vkp_job_list{};
}

vkp_draw_state *draw_of(vkp_draw_scheduler *scheduler)
{
    return reinterpret_cast<vkp_draw_state *>(reinterpret_cast<uint8_t *>(scheduler) -
                                              offsetof(vkp_draw_state, scheduler));
}

/* Job counters start where the draw state's address puts them, so that two
 * draw states of one submission do not hand out the same indices. */
void derive_counters(vkp_draw_scheduler *scheduler)
{
    const uint64_t words = address_of(draw_of(scheduler)) / 8;
    scheduler->job_counter = (uint16_t)(words & 0x1FFFu);
    scheduler->order_counter = (uint16_t)(words & 0x3FFFu);
}

void clear_lists(vkp_draw_scheduler *scheduler)
{
    scheduler->batch = nullptr;
    scheduler->last_batch = nullptr;
    scheduler->scan_jobs = vkp_job_list{};
    scheduler->pre_jobs = vkp_job_list{};
    scheduler->batch_job = nullptr;
    scheduler->batch_jobs = vkp_job_list{};
    scheduler->ordered = vkp_job_list{};
    scheduler->null_job = nullptr;
    scheduler->pilot_gpu = scheduler->pilot_host = nullptr;
    memset(scheduler->ring, 0, sizeof(scheduler->ring));
}

/* The register mode of a stage program (bits 4-5 of descriptor byte 17): 64
 * threads for mode 0, 32 for mode 2, no opinion otherwise. Only host copies
 * of descriptors can be read; GPU copies are written with mode 0. */
uint32_t thread_value(const vkp_stage_program *program)
{
    const uint32_t mode = program->descriptor ? (program->descriptor[17] >> 4) & 3u : 0u;
    return mode == 0 ? 64u : mode == 2 ? 32u : 0u;
}
void raise16(uint16_t *value, uint32_t to)
{
    if (to > *value)
        *value = (uint16_t)to;
}

/* Writes the open batch's pilot job into the space its start set aside,
 * once: in the batch's own region, with its region handle in the jobs'
 * prefixes. Only a stack the pass cannot share or hold comes from
 * `heap_builder`'s reservation (a draw that has just raised the storage
 * reserved it); a close has none and needs none (nothing raised the
 * storage without writing the pilot job). */
void record_pilot(vkp_draw_scheduler *scheduler, vkp_job_builder *heap_builder, vkp_draw_batch *batch)
{
    if (!scheduler->pilot_gpu)
        return;
    vkp_job_builder hole = {};
    if (heap_builder)
        hole = *heap_builder;
    hole.gpu = scheduler->pilot_gpu;
    hole.host = scheduler->pilot_host;
    hole.region = batch->region;
    scheduler->pilot_gpu = nullptr;
    scheduler->pilot_host = nullptr;
    vkp_pilot_pass_record_job(scheduler->pilot, &hole, batch, batch->pilot_words);
    if (heap_builder)
        heap_builder->heap = hole.heap;
}

/* The stage-0 and stage-9 tables as the batch job's two memory views of
 * 16-byte {call descriptor, program descriptor} entries (`pilot_pc` is
 * view 0): the job runs the vertex pilots of view 0. */
void write_stage_views(const vkp_meta_resources *resources, const vkp_draw_batch *batch)
{
    auto *buffers = reinterpret_cast<vkp_attribute_buffer_record *>(
        static_cast<uintptr_t>(resources->tables.attribute_buffers));
    auto *attributes =
        reinterpret_cast<vkp_attribute_record *>(static_cast<uintptr_t>(resources->tables.attributes));
    const uint32_t format = vkp_format_integer_attribute(5, 4, 1);
    vkp_attribute_view_set(&buffers[0], &attributes[0], 0, batch->stage0_table, STAGE0_TABLE_BYTES, 16, format);
    vkp_attribute_view_set(&buffers[1], &attributes[1], 1, batch->stage9_table, STAGE9_TABLE_BYTES, 16, format);
}
void bind_stage_tables(vkp_meta_resources *resources, vkp_job_builder *builder, const vkp_draw_batch *batch)
{
    resources->tables.attribute_buffers = address_of(vkp_job_builder_take_gpu(builder, 32, 32));
    resources->tables.attributes = address_of(vkp_job_builder_take_gpu(builder, 8, 16));
    write_stage_views(resources, batch);
}

void set_batch_dims(vkp_draw_scheduler *scheduler, gpu_compute_job *job, uint32_t draws);

/* The batch job's records with its work groups left unpacked: its storage
 * buffers (the render pass's block, the batch's draw records), the stage
 * tables' views, the uniform table, the job and its preload values. They
 * differ from batch to batch only by where they lie and by those bound
 * addresses, so a batch whose cursor has the held pattern's place within
 * 64 bytes copies the pattern (laid out as a build here would lay it
 * out, in the space a build takes) and rewrites the bindings; any other
 * builds them and holds them as the pattern. */
gpu_compute_job *batch_job_records(vkp_draw_scheduler *scheduler, vkp_job_builder *builder,
                                   const vkp_draw_state *draw, const vkp_draw_batch *batch)
{
    vkp_meta_job_template *pattern = &scheduler->batch_pattern;
    uint8_t *start = builder->gpu;
    /* The held bytes are the scheduler's own, wherever its record lies. */
    if (pattern->source)
        pattern->source = scheduler->batch_pattern_bytes;
    if (pattern->source && pattern->program == scheduler->binding.program &&
        ((reinterpret_cast<uintptr_t>(pattern->start) - reinterpret_cast<uintptr_t>(start)) & 63u) == 0) {
        uint64_t delta;
        gpu_compute_job *job = vkp_meta_job_template_copy(pattern, builder, &delta);
        /* The binding reads the two storage slots alone. */
        vkp_resource_tables tables;
        for (uint32_t slot : { (uint32_t)VKP_SLOT_STORAGE_ADDRESSES, (uint32_t)VKP_SLOT_STORAGE_SIZES })
            tables.slots[slot] = pattern->tables.slots[slot] ? pattern->tables.slots[slot] + delta : 0u;
        if (scheduler->batch_pattern_storage > 0)
            vkp_resource_tables_bind_storage(&tables, 0, draw->render_pass_block, 40);
        if (scheduler->batch_pattern_storage > 1)
            vkp_resource_tables_bind_storage(&tables, 1, batch->draw_records, DRAW_RECORD_BYTES);
        vkp_meta_resources resources;
        resources.tables.attribute_buffers = pattern->tables.attribute_buffers + delta;
        resources.tables.attributes = pattern->tables.attributes + delta;
        write_stage_views(&resources, batch);
        vkp_meta_job_template_rewrite(pattern, job, &pattern->groups);
        return job;
    }
    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, builder, scheduler->binding.program, 0);
    vkp_meta_storage_bind(&resources, 0, draw->render_pass_block, 40);
    vkp_meta_storage_bind(&resources, 1, batch->draw_records, DRAW_RECORD_BYTES);
    bind_stage_tables(&resources, builder, batch);
    /* The scheduler's job writes no private copy of the program descriptor
     * (the build points every job at the shared one), so its records hold
     * none for the pattern to miss. */
    vkp_meta_program_binding binding = scheduler->binding;
    binding.private_descriptor_copy = 0;
    gpu_compute_job *job = vkp_meta_build_compute_job_unpacked(&binding, scheduler->backend, builder,
                                                        &resources.tables, "draw_scheduler_drawcalls");
    const vkp_workgroup_count unpacked = {};
    /* A copy lands where this build began, so it takes what the build took
     * (no record here is aligned to more than 64 bytes). */
    const uint32_t span = (uint32_t)(builder->gpu - start);
    if (resources.layout->alignment <= 64 &&
        vkp_meta_job_template_keep(pattern, &binding, start, builder->gpu, job, &resources.tables, &unpacked,
                                   span + 63u))
        vkp_meta_job_template_hold(pattern, scheduler->batch_pattern_bytes, VKP_SCHEDULER_PATTERN_BYTES);
    scheduler->batch_pattern_storage = resources.count;
    return job;
}

void start_batch(vkp_draw_scheduler *scheduler, vkp_job_builder *builder, vkp_draw_state *draw)
{
    vkp_draw_batch *batch =
        reinterpret_cast<vkp_draw_batch *>(vkp_job_builder_take_gpu(builder, 8, BATCH_BYTES));
    memset(static_cast<void *>(batch), 0, sizeof(*batch));
    scheduler->job_counter = (uint16_t)((scheduler->job_counter + 1u) & 0x1FFFu);
    batch->job_index = (uint16_t)(0x2000u + scheduler->job_counter);

    if (!scheduler->null_job) {
        uint8_t *job = vkp_job_builder_place_job(builder, NULL_JOB_BYTES, 1);
        job[VKP_JOB_TYPE_BYTE] = 3;      /* type 1, 64-bit next pointer */
        store16(job, VKP_JOB_INDEX, 3);
        store16(job, VKP_JOB_DEP1, batch->job_index);
        scheduler->null_job = job;
    }

    uint8_t *records = vkp_job_builder_take_gpu(builder, 8, DRAW_RECORD_BYTES);
    uint8_t *stage0 = vkp_job_builder_take_gpu(builder, 64, STAGE0_TABLE_BYTES);
    uint8_t *stage9 = vkp_job_builder_take_gpu(builder, 64, STAGE9_TABLE_BYTES);
    uint8_t *pending = vkp_job_builder_take_gpu(builder, 64, PENDING_BLOCK_BYTES);
    memset(stage9, 0, STAGE9_TABLE_BYTES);
    batch->draw_records = address_of(records);
    batch->stage0_table = address_of(stage0);
    batch->stage9_table = address_of(stage9);
    batch->pending_block = address_of(pending);
    batch->region = builder->region;

    const vkp_program_record *program = scheduler->binding.program;
    if (program) {
        gpu_compute_job *compute = batch_job_records(scheduler, builder, draw, batch);
        /* A full batch's work groups, packed once a scheduler. */
        set_batch_dims(scheduler, compute, VKP_SCHEDULER_BATCH_DRAWS);
        uint8_t *job = reinterpret_cast<uint8_t *>(compute);
        store16(job, VKP_JOB_INDEX, batch->job_index);
        store16(job, VKP_JOB_DEP1, batch->job_index);
        store16(job, VKP_JOB_DEP2, 1);
        /* The view's thread storage, which the subpass sizes for this
         * program and the vertex pilots it enters (they run in its
         * threads). A compute job has no other view word. */
        compute->dcd.fbd_address = gpu_uvec2_make(draw->views[0].target_words[0]);
        scheduler->batch_job = job;
        if (const vkp_stage_program *code = program->programs[VKP_CODE_COMPUTE])
            raise16(&batch->stage0_thread_value, thread_value(code));
    }
    if (vkp_pilot_pass *pilot = scheduler->pilot) {
        scheduler->pilot_gpu = builder->gpu;
        builder->gpu += scheduler->pilot_gpu_bytes;
        scheduler->pilot_host = builder->host;
        builder->host += scheduler->pilot_host_bytes;
        vkp_pilot_pass_hold_stack(pilot, builder);
        raise16(&batch->stage9_thread_value, vkp_pilot_register_limit(pilot));
    }

    if (scheduler->last_batch)
        scheduler->last_batch->next_started = address_of(batch);
    scheduler->last_batch = batch;
    scheduler->batch = batch;
}

/* The batch job's work groups set to (draws, views, 1), at its start for
 * a full batch and again at a close with fewer draws. A batch of one view
 * takes what the first packing for as many draws gave: the task split's
 * search costs more than the rest of the batch's own work. */
void set_batch_dims(vkp_draw_scheduler *scheduler, gpu_compute_job *job, uint32_t draws)
{
    const vkp_program_record *program = scheduler->binding.program;
    const uint32_t split_flag = (program->flags >> 17) & 1u;
    const vkp_workgroup_count count = { draws, scheduler->view_count, 1 };
    if (scheduler->view_count != 1) {
        vkp_job_pack_dims(job, program->workgroup_size, &count, split_flag);
        return;
    }
    auto &known = scheduler->batch_dims[draws];
    if (!(known.task_split & 0x80u)) {
        vkp_job_pack_dims(job, program->workgroup_size, &count, split_flag);
        known.dims = job->job_dims;
        known.dims_split = job->job_dims_split;
        /* The packing leaves the task split alone only for a job of one
         * invocation without the split flag. */
        const bool task_set = split_flag || ((job->job_dims_split >> 22) & 0x3Fu);
        known.task_split = (uint8_t)(0x80u | (task_set ? 0x40u : 0u) | (job->job_task_split >> 26));
        return;
    }
    job->job_dims = known.dims;
    job->job_dims_split = known.dims_split;
    if (known.task_split & 0x40u)
        job->job_task_split = (job->job_task_split & 0x03FFFFFFu) | (uint32_t)(known.task_split & 0x3Fu) << 26;
}

void close_batch(vkp_draw_scheduler *scheduler, vkp_command_recorder *recorder,
                 vkp_draw_state *draw)
{
    vkp_draw_batch *batch = scheduler->batch;
    uint8_t *job = scheduler->batch_job;
    scheduler->batch = nullptr;
    scheduler->batch_job = nullptr;
    if (batch->draw_count == 0) {
        scheduler->pilot_gpu = scheduler->pilot_host = nullptr;
        return;
    }
    if (job && batch->draw_count < VKP_SCHEDULER_BATCH_DRAWS)
        set_batch_dims(scheduler, reinterpret_cast<gpu_compute_job *>(job), batch->draw_count);
    if (scheduler->pending_enabled && scheduler->pending_count) {
        uint8_t *block = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(batch->pending_block));
        uint8_t *stage9 = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(batch->stage9_table));
        const uint64_t scan_value = batch->pilot_words[1];
        for (uint32_t i = scheduler->pending_count; i-- > 0;) {
            uint8_t *entry = block + i * sizeof(vkp_scheduler_pending);
            memcpy(entry, &scheduler->pending[i], sizeof(vkp_scheduler_pending));
            const uint64_t words[2] = { address_of(entry), scan_value };
            memcpy(stage9 + (VKP_SCHEDULER_BATCH_DRAWS + i) * 16, words, 16);
        }
        scheduler->pending_count = 0;
        batch->stage9_present = 1;
    }
    if (batch->stage9_present)
        record_pilot(scheduler, nullptr, batch);
    scheduler->pilot_gpu = scheduler->pilot_host = nullptr;
    if (batch->pilot_words[0])
        vkp_pilot_raise_register_mode(scheduler->pilot, batch->stage9_thread_value);
    if (batch->stage9_present && batch->pilot_words[0]) {
        /* A secondary continuing a render pass has its own fragment chain. */
        vkp_job_chain *fragment = draw->secondary_fragment_chain ? draw->secondary_fragment_chain
                                                                 : draw->subpass_fragment_chain;
        uint8_t *pilot = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(batch->pilot_words[0]));
        if (fragment) {
            store16(pilot, VKP_JOB_INDEX, 0);
            set_next(pilot, reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(fragment->first_job)));
            if (!fragment->last_job)
                fragment->last_job = address_of(pilot);
            fragment->first_job = address_of(pilot);
        }
    }
    vkp_command_recorder_append_batch(recorder, batch);
    if (job)
        list_append(&scheduler->batch_jobs, job);
}

} // namespace

void vkp_draw_scheduler_init(vkp_draw_scheduler *scheduler, vkp_meta_device_state *meta)
{
    memset(static_cast<void *>(scheduler), 0, sizeof(*scheduler));
    scheduler->backend = meta;
    const vkp_program_record *program = meta ? meta->programs[DRAWCALLS_PROGRAM] : nullptr;
    vkp_meta_program_binding_init(&scheduler->binding, program, 0);
    scheduler->binding.private_descriptor_copy = 1;
    if (program) {
        scheduler->stage0_reset[0] = program->thread_storage[0];
        scheduler->stage0_reset[1] = program->thread_storage[1];
    }
    scheduler->pending_enabled = 1;
    vkp_pilot_pass_init(&scheduler->pilot_pass, meta, VKP_SCHEDULER_BATCH_DRAWS);
    if (vkp_pilot_pass_ready(&scheduler->pilot_pass))
        scheduler->pilot = &scheduler->pilot_pass;

    vkp_job_request *r = &scheduler->batch_request;
    vkp_job_request_part_grow(&r->gpu, 64, BATCH_START_BYTES);
    if (program) {
        vkp_job_request resources = vkp_meta_storage_memory_req(program, 0);
        /* The two table inputs, with the gap that aligning their buffer
         * records to 32 may leave behind an 8-aligned cursor. */
        vkp_job_request_part_grow(&resources.gpu, 32, 64 + 24);
        vkp_job_request_add(r, &resources);
        vkp_meta_job_add_requirements(&scheduler->binding, r, meta);
    }
    if (scheduler->pilot) {
        vkp_job_request pilot = {};
        vkp_pilot_pass_requirements(scheduler->pilot, &pilot);
        scheduler->pilot_gpu_bytes = pilot.gpu.size;
        scheduler->pilot_host_bytes = pilot.host.size;
        vkp_job_request_add(r, &pilot);
    }
    clear_lists(scheduler);
    scheduler->new_type = 1;
    scheduler->view_count = 1;
    derive_counters(scheduler);
    memcpy(scheduler->stage0_max, scheduler->stage0_reset, sizeof(scheduler->stage0_max));
    scheduler->workgroup_storage_max = 0;
}

void vkp_draw_scheduler_reset(vkp_draw_scheduler *scheduler)
{
    if (vkp_pilot_pass *pilot = scheduler->pilot) {
        memcpy(pilot->storage, pilot->base_storage, sizeof(pilot->storage));
        pilot->copied_state = nullptr;
        pilot->pending = nullptr;
        pilot->held_stack = 0;
    }
    scheduler->new_type = 1;
    clear_lists(scheduler);
    derive_counters(scheduler);
    scheduler->view_count = 1;
    memcpy(scheduler->stage0_max, scheduler->stage0_reset, sizeof(scheduler->stage0_max));
    scheduler->workgroup_storage_max = 0;
}

uint8_t *vkp_draw_scheduler_draw_slot(vkp_draw_scheduler *scheduler, vkp_job_builder *builder,
                                      vkp_draw_state *draw)
{
    if (!scheduler->batch)
        start_batch(scheduler, builder, draw);
    return vkp_draw_scheduler_next_slot(scheduler, builder, draw);
}

void vkp_draw_scheduler_set_draw_program(vkp_draw_scheduler *scheduler,
                                         const vkp_program_record *program, uint32_t stage_slot,
                                         void *descriptor)
{
    /* The slots are the stage codes of the vertex and fragment pilots: a
     * draw whose stage has no pilot leaves the entry without a program. */
    if (vkp_draw_scheduler_slot_without_pilot(scheduler, program, stage_slot))
        return;
    vkp_draw_batch *batch = scheduler->batch;
    if ((stage_slot != 0 && stage_slot != 9) || !batch)
        return;
    const uint64_t table = stage_slot == 0 ? batch->stage0_table : batch->stage9_table;
    uint8_t *entry = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(table)) +
                     batch->draw_count * 16;
    const vkp_stage_program *code = program->programs[stage_slot];
    uint32_t *max = stage_slot == 0 ? scheduler->stage0_max : scheduler->stage9_max;
    for (int i = 0; i < 2; ++i)
        if (program->thread_storage[i] > max[i])
            max[i] = program->thread_storage[i];
    const uint64_t words[2] = { address_of(descriptor), code->descriptor_address };
    memcpy(entry, words, 16);
    const uint32_t value = thread_value(code);
    if (stage_slot == 0) {
        raise16(&batch->stage0_thread_value, value);
    } else {
        raise16(&batch->stage9_thread_value, value);
        batch->stage9_present = 1;
    }
}

namespace {

/* An IDVS job whose own vertex call runs a program. */
bool main_job_shades(const uint8_t *job)
{
    constexpr uint32_t IDVS_JOB_TYPE = 10;
    if (job[VKP_JOB_TYPE_BYTE] >> 1 != IDVS_JOB_TYPE)
        return false;
    const auto *call = reinterpret_cast<const gpu_dcd *>(job + VKP_IDVS_VERTEX_CALL);
    return (call->flags & 3u) != 0;
}

/* Moves the ring's jobs to the ordered list, oldest first (the slot the
 * next job would take holds the oldest), leaving the ring empty. */
void flush_ring(vkp_draw_scheduler *scheduler)
{
    const auto take = [scheduler](uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i)
            if (uint8_t *job = scheduler->ring[i]) {
                list_append(&scheduler->ordered, job);
                scheduler->ring[i] = nullptr;
            }
    };
    take(scheduler->ring_index, VKP_SCHEDULER_RING);
    take(0, scheduler->ring_index);
}

} // namespace

void vkp_draw_scheduler_add_draw(vkp_draw_scheduler *scheduler, vkp_command_recorder *recorder,
                                 vkp_draw_state *draw, uint8_t *index_scan_job,
                                 uint8_t *order_job, uint8_t *main_job,
                                 uint8_t *dependent_chain, uint8_t *second_chain,
                                 uint8_t *third_chain)
{
    vkp_draw_batch *batch = scheduler->batch;
    if (index_scan_job) {
        store16(index_scan_job, VKP_JOB_INDEX, batch ? batch->job_index : 0);
        list_append(&scheduler->scan_jobs, index_scan_job);
    }
    if (order_job)
        vkp_draw_scheduler_link_order_job(scheduler, order_job, dependent_chain ? dependent_chain : main_job);
    if (dependent_chain)
        list_append_run(&scheduler->ordered, dependent_chain);
    /* The capture and query chains read what the last stage wrote. A draw
     * whose IDVS job shades that stage itself (its vertex stage without a
     * vertex job, or a tessellation evaluation stage the job runs after the
     * chain's vertex job) runs them after its main job: the jobs held for
     * ordering go to the list first. */
    const bool after_main = (second_chain || third_chain) && (!order_job || main_job_shades(main_job));
    if (after_main) {
        vkp_draw_scheduler_order(scheduler, main_job);
        flush_ring(scheduler);
    }
    if (second_chain || third_chain)
        for (uint8_t *chain : { second_chain, third_chain })
            if (chain) {
                store16(chain, VKP_JOB_DEP1, load16(main_job, VKP_JOB_DEP1));
                list_append_run(&scheduler->ordered, chain);
            }
    if (!after_main)
        vkp_draw_scheduler_order(scheduler, main_job);
    vkp_draw_scheduler_count_draw(scheduler, recorder, draw);
}

void vkp_draw_scheduler_close_full_batch(vkp_draw_scheduler *scheduler, vkp_command_recorder *recorder,
                                         vkp_draw_state *draw)
{
    close_batch(scheduler, recorder, draw);
}

void vkp_draw_scheduler_add_ordered_job(vkp_draw_scheduler *scheduler, uint8_t *job)
{
    vkp_draw_scheduler_order(scheduler, job);
}

void vkp_draw_scheduler_add_pre_job(vkp_draw_scheduler *scheduler, uint8_t *job)
{
    store16(job, VKP_JOB_INDEX, 1);
    store16(job, VKP_JOB_DEP1, 1);
    store16(job, VKP_JOB_DEP2, 0x2000u + scheduler->job_counter);
    list_append(&scheduler->pre_jobs, job);
}

void vkp_draw_scheduler_finish(vkp_draw_scheduler *scheduler, vkp_command_recorder *recorder,
                               vkp_draw_state *draw)
{
    if (scheduler->batch)
        close_batch(scheduler, recorder, draw);
    flush_ring(scheduler);
    if (vkp_job_chain *chain = recorder->current_chain) {
        /* Without a batch job there is nothing for the pre-jobs to wait
         * for: their indices and dependencies would name no job of the
         * chain. They run in chain order instead. */
        if (!scheduler->batch_jobs.first)
            for (uint8_t *job = scheduler->pre_jobs.first; job; job = next_of(job)) {
                store16(job, VKP_JOB_INDEX, 0);
                store16(job, VKP_JOB_DEP1, 0);
                store16(job, VKP_JOB_DEP2, 0);
            }
        chain_take(chain, &scheduler->pre_jobs);
        chain_take(chain, &scheduler->scan_jobs);
        chain_take(chain, &scheduler->batch_jobs);
        if (scheduler->ordered.first) {
            if (uint8_t *null_job = scheduler->null_job) {
                if (chain->kind == VKP_CHAIN_FRAGMENT)
                    store16(null_job, VKP_JOB_DEP1, 0);
                vkp_job_list one = {};
                list_append(&one, null_job);
                chain_take(chain, &one);
                scheduler->null_job = nullptr;
            }
            chain_take(chain, &scheduler->ordered);
        }
    }
    scheduler->new_type = 1;
}

void vkp_draw_scheduler_push_pending(vkp_draw_scheduler *scheduler, void *pointer,
                                     const uint64_t *value, uint32_t value1, uint32_t value2)
{
    if (scheduler->pending_count >= VKP_SCHEDULER_PENDING)
        return;
    vkp_scheduler_pending &e = scheduler->pending[scheduler->pending_count++];
    e.pointer = address_of(pointer);
    e.value = *value;
    e.value1 = value1;
    e.value2 = value2;
}

void vkp_draw_scheduler_add_stack_request(vkp_draw_scheduler *scheduler, vkp_job_request *holder,
                                          const vkp_program_record *program)
{
    /* What the pilot frames take once the draw's program joins them: sizes
     * are bytes per thread, stacks are sized in 16-byte units. */
    const vkp_pilot_pass *pilot = scheduler->pilot;
    if (!pilot || !program || !program->programs[VKP_CODE_FRAGMENT_PILOT])
        return;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < 2; ++i)
        bytes += pilot->storage[i] > program->thread_storage[i] ? pilot->storage[i] : program->thread_storage[i];
    vkp_job_request_add_stack(&holder->heap, (uint32_t)((bytes + 15) / 16), scheduler->backend);
}

void vkp_draw_scheduler_scan_helper_call(vkp_draw_scheduler *scheduler, vkp_job_builder *builder,
                                         const vkp_program_record *program)
{
    /* The pilot frames run the fragment pilots of every draw of the
     * subpass: when a draw's needs more thread storage than the frames
     * were given, they all get the larger storage. */
    vkp_pilot_pass *pilot = scheduler->pilot;
    if (!pilot || !program || !program->programs[VKP_CODE_FRAGMENT_PILOT])
        return;
    bool raised = false;
    for (uint32_t i = 0; i < 2; ++i)
        if (program->thread_storage[i] > pilot->storage[i]) {
            pilot->storage[i] = program->thread_storage[i];
            raised = true;
        }
    if (raised)
        vkp_pilot_pass_patch_thread_storage(pilot, builder);
    /* The batch's first fragment pilot writes its pilot job, after the
     * raise: the job's frame takes the storage the draw needs. */
    if (vkp_draw_batch *batch = scheduler->batch)
        if (batch->stage9_present)
            record_pilot(scheduler, builder, batch);
}

const char *vkp_draw_scheduler_pilot_refusal(const vkp_draw_scheduler *scheduler,
                                             const vkp_program_record *program)
{
    if (!program)
        return nullptr;
    /* The batch program and the pilot pass enter each pilot by a jump that
     * names the low 32 bits of its code address, the rest being theirs: a
     * pilot in other 4 GiB of code would be entered at the wrong place.
     * All the device's code shares the one reservation of its context's
     * program heap, which lies in one window, so only a program made
     * outside it (a test's) meets this check. */
    const auto same_window = [](uint64_t a, uint64_t b) { return (a >> 32) == (b >> 32); };
    if (const vkp_stage_program *pilot = program->programs[VKP_CODE_VERTEX_PILOT]) {
        const vkp_program_record *batch = scheduler->binding.program;
        if (!batch)
            return "the device has no batch program to run the pipeline's vertex pilot";
        const vkp_stage_program *code = batch->programs[VKP_CODE_COMPUTE];
        if (!code || !same_window(pilot->code_address, code->code_address))
            return "the pipeline's vertex pilot lies outside the 4 GiB of code the batch program enters it from";
    }
    if (const vkp_stage_program *pilot = program->programs[VKP_CODE_FRAGMENT_PILOT]) {
        if (!scheduler->pilot)
            return "the device has no pilot pass to run the pipeline's fragment pilot";
        if (!same_window(pilot->code_address, vkp_pilot_program_code(scheduler->pilot)))
            return "the pipeline's fragment pilot lies outside the 4 GiB of code the pilot pass enters it from";
    }
    return nullptr;
}
