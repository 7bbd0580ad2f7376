/* Meta compute jobs: the binding of an internal program to an operation,
 * the worst-case memory of one job, and the 192-byte compute job itself with
 * its thread-storage descriptor, register-mapped uniform data and packed
 * invocation space. Every byte written here comes from a reservation made
 * with vkp_meta_job_requirements, so nothing here can fail. */
#include <string.h>

#include "cutils/math/zuno_cutils_math.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/src/zuno_vulkan_command.h"

/* ---- Dimension packing ---------------------------------------------------- */

/* ceil(log2 v), 0 for v <= 1. */
static uint32_t vkpp_ceil_log2(uint32_t v)
{
    return v <= 1 ? 0u : 32u - (uint32_t)__builtin_clz(v - 1);
}

/* Writes the 6-bit split into bits 26-31 of job_task_split. */
static void vkpp_set_task_split(gpu_compute_job *job, uint32_t k)
{
    job->job_task_split = (job->job_task_split & 0x03FFFFFFu) | (k & 0x3Fu) << 26;
}

static uint64_t vkpp_ceil_div(uint64_t t, uint64_t b)
{
    return b ? (t + b - 1) / b : 0;
}

/* Raises the split from k until the job would break into at most 7 tasks,
 * then takes it one step back; stops early once a task holds more than 63
 * invocations or no count bits remain above the split. The job's whole
 * extent does not depend on the split: it is decoded once, and each
 * candidate only decodes the extent of a task. */
static void vkpp_split_search(gpu_compute_job *job, uint32_t k)
{
    cutils_job_dims dims;
    cutils_job_dims_read(job, &dims);
    cutils_extent total;
    cutils_job_dims_extent(&dims, 32, &total);
    for (;; ++k) {
        cutils_extent block;
        cutils_job_dims_extent(&dims, k, &block);
        const uint64_t tasks = vkpp_ceil_div(total.x, block.x) * vkpp_ceil_div(total.y, block.y) *
                               vkpp_ceil_div(total.z, block.z);
        if (tasks <= 7) {
            vkpp_set_task_split(job, k - 1);
            return;
        }
        if (block.x * block.y * block.z > 63 || k >= 32 || (job->job_dims >> k) == 0) {
            vkpp_set_task_split(job, k);
            return;
        }
    }
}

void vkp_job_choose_task_split(gpu_compute_job *job)
{
    vkpp_split_search(job, (job->job_dims_split >> 28) + 1);
}

uint32_t vkp_job_dims_too_wide(const uint32_t workgroup_size[3], const vkp_workgroup_count *count)
{
    const uint32_t bits = vkpp_ceil_log2(workgroup_size[0]) + vkpp_ceil_log2(workgroup_size[1]) +
                          vkpp_ceil_log2(workgroup_size[2]) + vkpp_ceil_log2(count->x) +
                          vkpp_ceil_log2(count->y) + vkpp_ceil_log2(count->z);
    return bits > 32;
}

void vkp_job_pack_dims(gpu_compute_job *job, const uint32_t workgroup_size[3],
                       const vkp_workgroup_count *count, uint32_t split_flag)
{
    job->job_dims = 0;
    job->job_dims_split = 0;
    const uint32_t s1 = vkpp_ceil_log2(workgroup_size[0]);
    const uint32_t s2 = s1 + vkpp_ceil_log2(workgroup_size[1]);
    const uint32_t s3 = s2 + vkpp_ceil_log2(workgroup_size[2]);
    const uint32_t s4 = s3 + vkpp_ceil_log2(count->x);
    const uint32_t s5 = s4 + vkpp_ceil_log2(count->y);
    const uint32_t t = split_flag && s3 < 2 ? 2u : s3;
    /* 64-bit shifts: a field may start at bit 32 of a word too wide to pack
     * (callers check vkp_job_dims_too_wide first). */
    const uint64_t word = (uint64_t)(workgroup_size[0] - 1) |
                          (uint64_t)(workgroup_size[1] - 1) << s1 |
                          (uint64_t)(workgroup_size[2] - 1) << s2 |
                          (uint64_t)(count->x - 1) << s3 | (uint64_t)(count->y - 1) << s4 |
                          (uint64_t)(count->z - 1) << s5;
    job->job_dims = (uint32_t)word;
    job->job_dims_split = (s1 & 0x1Fu) | (s2 & 0x1Fu) << 5 | (s3 & 0x3Fu) << 10 |
                          (s4 & 0x3Fu) << 16 | (s5 & 0x3Fu) << 22 | (t & 0xFu) << 28;
    if (!split_flag && s5 == 0)
        return;
    /* A task split above the workgroup fields holds whole workgroups, so a
     * job of at most 7 of them breaks into at most 7 tasks at the first
     * split searched: the search would take the one below it. */
    if ((uint64_t)count->x * count->y * count->z <= 7)
        vkpp_set_task_split(job, t);
    else
        vkpp_split_search(job, t + 1);
}

/* ---- Bindings and requirements --------------------------------------------- */

void vkp_meta_program_binding_init(vkp_meta_program_binding *binding,
                                   const vkp_program_record *program,
                                   uint8_t needs_thread_storage)
{
    binding->program = program;
    binding->needs_thread_storage = needs_thread_storage;
}

/* Per-thread stack of a program in 16-byte units: its two byte sizes summed
 * and converted once. */
static uint32_t vkpp_stack_units(const vkp_program_record *program)
{
    const uint64_t bytes = (uint64_t)program->thread_storage[0] + program->thread_storage[1];
    return (uint32_t)((bytes + 15) / 16);
}

/* The size class of a per-thread stack of s units. */
uint32_t vkp_meta_stack_class(uint32_t s)
{
    return s < 2 ? 0u : vkpp_ceil_log2(s);
}

uint32_t vkp_meta_job_add_requirements(const vkp_meta_program_binding *binding,
                                       vkp_job_request *request,
                                       const vkp_meta_device_state *meta)
{
    const vkp_program_record *program = binding->program;
    const vkp_job_request tables = vkp_uniform_table_memory_req(program);
    vkp_job_request_add(request, &tables);
    if (program->rmu_count > 0)
        vkp_job_request_part_grow(&request->gpu, 8, 8 * program->rmu_count + 8);
    if (binding->needs_thread_storage) {
        vkp_job_request_part_grow(&request->gpu, 64, 112);
        vkp_job_request_add_stack(&request->heap, vkpp_stack_units(program), meta);
    }
    vkp_job_request_part_grow(&request->gpu, 64, binding->private_descriptor_copy ? 544 : 272);
    return request->gpu.alignment;
}

vkp_job_request vkp_meta_job_requirements(const vkp_meta_program_binding *binding,
                                          const vkp_meta_device_state *meta)
{
    vkp_job_request request = {};
    vkp_meta_job_add_requirements(binding, &request, meta);
    return request;
}

/* ---- Writing jobs ------------------------------------------------------------ */

/* The thread-storage descriptor of one job: the program's stack class and
 * its stack, no workgroup storage. */
static gpu_tsd *vkpp_write_tsd(const vkp_program_record *program,
                               const vkp_meta_device_state *meta, vkp_job_builder *builder)
{
    gpu_tsd *tsd = reinterpret_cast<gpu_tsd *>(vkp_job_builder_take_gpu(builder, 64, sizeof(gpu_tsd)));
    memset(tsd, 0, sizeof(*tsd));
    const uint32_t s = vkpp_stack_units(program);
    const uint64_t stack = vkp_stack_address(&builder->heap, s, meta);
    tsd->words[0] = vkp_meta_stack_class(s) & 0x1Fu;
    tsd->words[1] = 31u;
    tsd->words[2] = (uint32_t)stack;
    tsd->words[3] = (uint32_t)(stack >> 32);
    return tsd;
}

gpu_compute_job *vkp_meta_build_compute_job(const vkp_meta_program_binding *binding,
                                            const vkp_meta_device_state *meta,
                                            vkp_job_builder *builder,
                                            const vkp_workgroup_count *count,
                                            vkp_resource_tables *resources, const char *label)
{
    gpu_compute_job *job = vkp_meta_build_compute_job_unpacked(binding, meta, builder, resources, label);
    const vkp_program_record *program = binding->program;
    vkp_job_pack_dims(job, program->workgroup_size, count, (program->flags >> 17) & 1u);
    return job;
}

gpu_compute_job *vkp_meta_build_compute_job_unpacked(const vkp_meta_program_binding *binding,
                                                     const vkp_meta_device_state *meta,
                                                     vkp_job_builder *builder,
                                                     vkp_resource_tables *resources, const char *label)
{
    (void)label;
    const vkp_program_record *program = binding->program;
    /* A job without resources still gets its (empty) tables. */
    vkp_resource_tables none = {};
    if (!resources)
        resources = &none;
    vkp_uniform_table_build(resources, builder, program);
    const gpu_tsd *tsd =
        binding->needs_thread_storage ? vkpp_write_tsd(program, meta, builder) : nullptr;

    uint8_t *bytes = vkp_job_builder_place_job(builder, VKP_META_COMPUTE_JOB_BYTES,
                                               VKP_META_PREFIX_COMPUTE);
    gpu_compute_job *job = reinterpret_cast<gpu_compute_job *>(bytes);
    bytes[VKP_JOB_TYPE_BYTE] = VKP_META_JOB_TYPE_COMPUTE;
    /* Jobs point at the program's shared descriptor; a private copy is for
     * operations that patch it, which none does yet. */
    job->dcd.rsd_address = gpu_uvec2_make(program->descriptor_address);
    job->dcd.fbd_address = gpu_uvec2_make(reinterpret_cast<uintptr_t>(tsd));
    vkp_resource_tables_to_draw(resources, builder, program, VKP_CODE_COMPUTE, &job->dcd);
    return job;
}

/* ---- Job patterns ------------------------------------------------------------ */

namespace {

bool vkpp_inside(uint64_t address, const uint8_t *start, const uint8_t *end)
{
    return address >= reinterpret_cast<uintptr_t>(start) && address < reinterpret_cast<uintptr_t>(end);
}

/* The address a table descriptor names. */
uint64_t vkpp_descriptor_address(uint64_t descriptor)
{
    return (descriptor >> 12) << 4;
}

uint64_t vkpp_load64(const uint8_t *at)
{
    uint64_t v;
    memcpy(&v, at, 8);
    return v;
}

void vkpp_add64(uint8_t *at, uint64_t delta)
{
    uint64_t v;
    memcpy(&v, at, 8);
    v += delta;
    memcpy(at, &v, 8);
}

/* Plans the preload values of the compute stage as the builder fills
 * them: every entry that writes, in order, reading the copy's own records
 * where the pattern's entry read its records; false when the plan does not
 * fit or the values lie outside the records. */
bool vkpp_plan_preloads(vkp_meta_job_template *pattern, const vkp_resource_tables *tables,
                        const vkp_program_record *program, const uint8_t *start, const uint8_t *end)
{
    pattern->preload_count = 0;
    const vkp_stage_program *stage = program->programs[VKP_CODE_COMPUTE];
    const uint64_t values = tables->slots[VKP_SLOT_PRELOADS + VKP_CODE_COMPUTE];
    const uint64_t w = stage ? stage->preload_count : 0u;
    if (w == 0 || !values)
        return true;
    if (!vkpp_inside(values, start, end) || values + 8 * w > reinterpret_cast<uintptr_t>(end))
        return false;
    const uint64_t base = reinterpret_cast<uintptr_t>(start);
    for (uint64_t i = 0; i < stage->preload_entry_count; ++i) {
        const vkp_preload_entry &e = stage->preload_entries[i];
        /* The entries the builder skips write nothing. */
        if (e.register_offset > 8 * w || e.size > 8 * w - e.register_offset)
            continue;
        uint64_t from = 0;
        if (e.source < 0) {
            if (e.size > 12)
                continue;
        } else if ((uint32_t)e.source < VKP_SLOT_DESCRIPTORS && tables->slots[e.source]) {
            from = tables->slots[e.source] + e.offset;
        } else {
            continue;
        }
        if (pattern->preload_count == VKP_META_TEMPLATE_PRELOADS)
            return false;
        vkp_meta_template_preload &p = pattern->preloads[pattern->preload_count++];
        p.to = (uint16_t)(values - base + e.register_offset);
        p.size = (uint16_t)e.size;
        /* Inline data and memory outside the records are the same for
         * every job of the command: the pattern's bytes are kept. */
        p.own = from && vkpp_inside(from, start, end) && from + e.size <= reinterpret_cast<uintptr_t>(end);
        p.from = p.own ? (uint16_t)(from - base) : p.to;
    }
    return true;
}

} // namespace

bool vkp_meta_job_template_keep(vkp_meta_job_template *pattern, const vkp_meta_program_binding *binding,
                                const uint8_t *start, const uint8_t *end, const gpu_compute_job *job,
                                const vkp_resource_tables *tables, const vkp_workgroup_count *count,
                                uint32_t reserved)
{
    pattern->start = nullptr;
    pattern->source = nullptr;
    const vkp_program_record *program = binding->program;
    const uint8_t *job_bytes = reinterpret_cast<const uint8_t *>(job);
    /* A stack of its own lies in the heap, one per job; a copy moved by up
     * to 63 bytes to keep each record's 64-byte alignment must fit in
     * one job's reservation. */
    if ((binding->needs_thread_storage && vkpp_stack_units(program) > 128) || binding->private_descriptor_copy ||
        end <= start || job_bytes < start + VKP_JOB_PREFIX_BYTES ||
        job_bytes + VKP_META_COMPUTE_JOB_BYTES > end || (uint64_t)(end - start) + 63 > reserved ||
        end - start > 0xFFFF)
        return false;
    pattern->plain_count = pattern->shifted_count = 0;
    /* The call descriptor's addresses. */
    const uint32_t first = (uint32_t)(job_bytes - start) + (uint32_t)offsetof(gpu_compute_job, dcd);
    for (uint32_t at = (uint32_t)offsetof(gpu_dcd, vertex_position_array_address); at < sizeof(gpu_dcd);
         at += 8)
        if (vkpp_inside(vkpp_load64(start + first + at), start, end))
            pattern->plain[pattern->plain_count++] = (uint16_t)(first + at);
    /* The uniform-buffer table's entries, table descriptors. */
    const uint64_t table = tables->slots[VKP_SLOT_UNIFORM_TABLE];
    if (table) {
        if (!vkpp_inside(table, start, end))
            return false;
        const uint32_t at = (uint32_t)(table - reinterpret_cast<uintptr_t>(start));
        const uint32_t n = vkp_uniform_table_entry_count(program);
        if (at + 8ull * n > (uint64_t)(end - start))
            return false;
        for (uint32_t k = 0; k < n; ++k) {
            const uint64_t entry = vkpp_load64(start + at + 8 * k);
            if (!entry || !vkpp_inside(vkpp_descriptor_address(entry), start, end))
                continue;
            if (pattern->shifted_count == VKP_META_TEMPLATE_RELOCATIONS)
                return false;
            pattern->shifted[pattern->shifted_count++] = (uint16_t)(at + 8 * k);
        }
    }
    if (!vkpp_plan_preloads(pattern, tables, program, start, end))
        return false;
    pattern->program = program;
    pattern->bytes = (uint32_t)(end - start);
    pattern->job = (uint32_t)(job_bytes - start);
    pattern->groups = *count;
    pattern->tables = *tables;
    pattern->start = start;
    return true;
}

bool vkp_meta_job_template_hold(vkp_meta_job_template *pattern, uint8_t *copy, uint32_t room)
{
    if (!pattern->start || pattern->bytes > room) {
        pattern->start = nullptr;
        pattern->source = nullptr;
        return false;
    }
    memcpy(copy, pattern->start, pattern->bytes);
    pattern->source = copy;
    return true;
}

gpu_compute_job *vkp_meta_job_template_copy(const vkp_meta_job_template *pattern, vkp_job_builder *builder,
                                            uint64_t *delta)
{
    /* The copy keeps the pattern's place within 64 bytes, so every record
     * keeps its alignment. */
    const uintptr_t from = reinterpret_cast<uintptr_t>(pattern->start);
    uint8_t *to = builder->gpu + ((from - reinterpret_cast<uintptr_t>(builder->gpu)) & 63u);
    memcpy(to, pattern->source ? pattern->source : pattern->start, pattern->bytes);
    builder->gpu = to + pattern->bytes;
    /* The copy may lie before the pattern (in another block): the shift
     * of a table descriptor's address field is taken signed. */
    const int64_t signed_delta = (int64_t)(uint64_t)reinterpret_cast<uintptr_t>(to) - (int64_t)(uint64_t)from;
    *delta = (uint64_t)signed_delta;
    const uint64_t shifted_delta = (uint64_t)(signed_delta / 16) << 12;
    for (uint32_t k = 0; k < pattern->plain_count; ++k)
        vkpp_add64(to + pattern->plain[k], *delta);
    for (uint32_t k = 0; k < pattern->shifted_count; ++k)
        vkpp_add64(to + pattern->shifted[k], shifted_delta);
    /* The job's prefix names the memory region it lies in. */
    uint8_t *job = to + pattern->job;
    memcpy(job - 16, &builder->region, 8);
    return reinterpret_cast<gpu_compute_job *>(job);
}

void vkp_meta_job_template_rewrite(const vkp_meta_job_template *pattern, gpu_compute_job *job,
                                   const vkp_workgroup_count *count)
{
    const vkp_program_record *program = pattern->program;
    uint8_t *to = reinterpret_cast<uint8_t *>(job) - pattern->job;
    const uint8_t *kept = pattern->source ? pattern->source : pattern->start;
    for (uint32_t k = 0; k < pattern->preload_count; ++k) {
        const vkp_meta_template_preload &p = pattern->preloads[k];
        memcpy(to + p.to, (p.own ? to : kept) + p.from, p.size);
    }
    if (count->x != pattern->groups.x || count->y != pattern->groups.y || count->z != pattern->groups.z) {
        /* Packing leaves the task split as it finds it when the job needs
         * none: as a new job has it. */
        job->job_task_split &= 0x03FFFFFFu;
        vkp_job_pack_dims(job, program->workgroup_size, count, (program->flags >> 17) & 1u);
    }
}

void vkp_meta_job_template_finish(const vkp_meta_job_template *pattern, gpu_compute_job *job,
                                  const vkp_workgroup_count *count, vkp_job_chain *chain)
{
    vkp_meta_job_template_rewrite(pattern, job, count);
    vkp_job_chain_link(chain, reinterpret_cast<uint8_t *>(job));
}

/* Builds a job and sets its barrier bit and bit 3. */
static gpu_compute_job *vkpp_build_flagged(const vkp_meta_program_binding *binding,
                                           const vkp_meta_device_state *meta,
                                           vkp_job_builder *builder,
                                           const vkp_workgroup_count *count,
                                           vkp_resource_tables *resources, const char *label,
                                           uint8_t barrier, uint8_t flag3)
{
    gpu_compute_job *job =
        vkp_meta_build_compute_job(binding, meta, builder, count, resources, label);
    uint8_t *bytes = reinterpret_cast<uint8_t *>(job);
    bytes[VKP_JOB_FLAGS_BYTE] = (uint8_t)((bytes[VKP_JOB_FLAGS_BYTE] & ~0x9u) |
                                          (barrier ? (uint32_t)VKP_JOB_FLAG_BARRIER : 0u) |
                                          (flag3 ? (uint32_t)VKP_JOB_FLAG_3 : 0u));
    return job;
}

gpu_compute_job *vkp_meta_append_compute_job(const vkp_meta_program_binding *binding,
                                             vkp_job_chain *chain, uint8_t barrier,
                                             uint8_t flag3, uint8_t depends_on_previous,
                                             const vkp_meta_device_state *meta,
                                             vkp_job_builder *builder,
                                             const vkp_workgroup_count *count,
                                             vkp_resource_tables *resources, const char *label)
{
    gpu_compute_job *job =
        vkpp_build_flagged(binding, meta, builder, count, resources, label, barrier, flag3);
    uint8_t *bytes = reinterpret_cast<uint8_t *>(job);
    /* A first job has nothing to wait for: a dependency would name no job. */
    const uint16_t previous = depends_on_previous ? vkp_job_chain_last_index(chain) : 0;
    memcpy(bytes + VKP_JOB_DEP1, &previous, 2);
    vkp_job_chain_link(chain, bytes);
    return job;
}

gpu_compute_job *vkp_meta_add_preload_job(const vkp_meta_program_binding *binding,
                                          vkp_draw_state *draw, uint8_t barrier, uint8_t flag3,
                                          const vkp_meta_device_state *meta,
                                          vkp_job_builder *builder,
                                          const vkp_workgroup_count *count,
                                          vkp_resource_tables *resources, const char *label)
{
    gpu_compute_job *job =
        vkpp_build_flagged(binding, meta, builder, count, resources, label, barrier, flag3);
    vkp_draw_scheduler_add_pre_job(&draw->scheduler, reinterpret_cast<uint8_t *>(job));
    return job;
}

/* ---- Chains of meta jobs ------------------------------------------------------ */

vkp_job_chain *vkp_meta_chain_for_stream(vkp_job_builder *builder,
                                         vkp_command_recorder *recorder, uint32_t stream)
{
    vkp_job_chain *chain = recorder->current_chain;
    if (chain && chain->kind == VKP_CHAIN_GPU) {
        if (chain->stream_mask & stream)
            return chain;
        /* A barrier's dependency words order the chains after the one it
         * marked, so work behind the barrier never joins that chain. */
        if (!vkp_meta_chain_started(chain) && !chain->flags[0]) {
            chain->stream_mask |= stream;
            return chain;
        }
    }
    chain = vkp_job_builder_new_chain(builder, VKP_CHAIN_GPU, stream);
    vkp_command_recorder_append_chain(recorder, chain);
    return chain;
}
