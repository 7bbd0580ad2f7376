/* Dispatches of application compute pipelines: one compute job of the
 * pipeline's program per vkCmdDispatch, written with the meta jobs' writer
 * (same 192-byte job, thread-storage descriptor, uniform-buffer table and
 * register-mapped uniforms), its resources taken from the descriptor sets
 * bound at the compute bind point, its workgroup counts and base in a
 * system-value block (uniform buffer 7) and the recorder's push constants
 * as uniform buffer 10. An indirect dispatch is recorded with one workgroup
 * and a patch job of the internal program "dispatch_indirect" before it,
 * which rewrites its counts and system values from the command in GPU
 * memory. What does not depend on one dispatch is settled at pipeline
 * creation in the template. */
#include <string.h>

#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/src/zuno_vulkan_command.h"

namespace {

enum : uint32_t {
    /* Shared memory up to this size per workgroup lives in the device's
     * shared workgroup-storage buffer. */
    SMALL_SHARED_BYTES = 64,
    SMALL_SHARED_LOG2_INSTANCES = 6,
    /* Workgroup-storage budget of one shader core. */
    CORE_STORAGE_BYTES = 32768,
    INDIRECT_MAX_LOG2_INSTANCES = 6,
    SYSTEM_VALUES_BYTES = 112,
    SYSTEM_VALUES_COUNTS = 32,      /* NumWorkGroups x, y, z */
    SYSTEM_VALUES_BASE = 100,       /* base workgroup x, y, z */
    SYSTEM_VALUES_SLOT = 7,
    PUSH_CONSTANTS_BYTES = 256,
    NO_WORKGROUP_STORAGE = 31,
    SCRATCH_ALIGNMENT = 4096,
    /* The dispatch class of a compute chain's stream mask. */
    STREAM_DISPATCH = 0x4,
    PROGRAM_DISPATCH_INDIRECT = 19,
    /* The patch program's storage blocks: the command, the dispatch job
     * and its system values, with their declared sizes. */
    PATCH_COMMAND = 0,
    PATCH_JOB = 1,
    PATCH_SYSTEM_VALUES = 2,
    PATCH_COMMAND_BYTES = 12,
    PATCH_JOB_BYTES = 184,
    PATCH_SYSTEM_VALUES_BYTES = 100,
};

uint32_t floor_log2(uint64_t v)
{
    return v <= 1 ? 0u : 63u - (uint32_t)__builtin_clzll(v);
}

const vkp_stage_resource_map *bound_map(const vkp_command_recorder *recorder)
{
    const vkp_stage_resource_maps *maps = recorder->draw.bound[VKP_BIND_POINT_COMPUTE].maps;
    return maps ? vkp_stage_maps_map(maps, VKP_STAGE_COMPUTE) : nullptr;
}

vkp_resource_tables *compute_tables(vkp_command_recorder *recorder)
{
    const vkp_stage_resource_maps *maps = recorder->draw.bound[VKP_BIND_POINT_COMPUTE].maps;
    return maps ? vkp_draw_state_stage_tables(&recorder->draw, maps, VKP_STAGE_COMPUTE)
                : &recorder->draw.tables[VKP_STAGE_COMPUTE];
}

void set_uniform_slot(vkp_resource_tables *t, uint32_t slot, uint64_t address, uint64_t bytes)
{
    t->slots[slot] = address;
    t->slots[VKP_SLOT_DESCRIPTORS + slot] = vkp_table_descriptor(address, bytes);
}

} // namespace

int vkp_dispatch_template_init(vkp_dispatch_template *d, const vkp_program_record *program,
                               vkp_meta_device_state *meta, const vkp_stage_resource_map *map)
{
    *d = vkp_dispatch_template{};
    d->meta = meta;
    d->program = program;
    d->map = map;
    vkp_meta_program_binding_init(&d->binding, program, 1);

    const uint32_t shared = program->facts.compute_local_memory;
    if (shared > 0 && shared <= SMALL_SHARED_BYTES) {
        d->wls_small = 1;
        d->wls_size = SMALL_SHARED_BYTES;
        d->wls_base_code = (uint8_t)meta->shared_size_m;
        d->wls_scale_code = (uint8_t)meta->shared_size_s;
    } else if (shared > SMALL_SHARED_BYTES) {
        /* Rounded to whole 64-byte units first; a size the descriptor
         * cannot express refuses the pipeline instead of sizing the
         * storage for less than the program uses. */
        const uint64_t units = ((uint64_t)shared + 63) / 64 * 64;
        uint32_t rounded = 0, m = 0, s = 0;
        if (units > UINT32_MAX || vkp_encode_shared_size((uint32_t)units, &rounded, &m, &s) != 0)
            return VKP_ERROR_FAILED;
        d->wls_size = rounded;
        d->wls_base_code = (uint8_t)(m & 0x3u);
        d->wls_scale_code = (uint8_t)(s & 0x1Fu);
    }

    /* The job itself with its thread storage, tables and uniform slots,
     * the system-value block, and a chain the dispatch may start. */
    vkp_meta_job_add_requirements(&d->binding, &d->request, meta);
    vkp_job_request_part_grow(&d->request.gpu, 16, SYSTEM_VALUES_BYTES + 16);
    vkp_job_request_part_grow(&d->request.host, 8, VKP_META_CHAIN_HOST_BYTES);

    if (const vkp_program_record *patch = meta->programs[PROGRAM_DISPATCH_INDIRECT]) {
        vkp_meta_program_binding_init(&d->indirect, patch, 1);
        d->indirect_request = vkp_meta_storage_memory_req(patch, 0);
        vkp_meta_job_add_requirements(&d->indirect, &d->indirect_request, meta);
    }
    return VKP_OK;
}

vkp_workgroup_storage vkp_dispatch_workgroup_storage(const vkp_dispatch_template *d,
                                                     const vkp_dispatch_params *params)
{
    const uint32_t a = d->wls_size;
    if (a == 0 || d->wls_small)
        return vkp_workgroup_storage{};
    const uint32_t c = CORE_STORAGE_BYTES / a;
    uint32_t b;
    if (params->is_indirect) {
        b = c == 0 ? 0u : c <= 64 ? floor_log2(c) : (uint32_t)INDIRECT_MAX_LOG2_INSTANCES;
    } else {
        const uint64_t n = (uint64_t)params->direct.x * params->direct.y * params->direct.z;
        /* A dispatch of no workgroups records nothing and needs none. */
        if (n == 0)
            return vkp_workgroup_storage{};
        const uint64_t per_core = c > 1 ? c : 1u;
        b = floor_log2(per_core <= n ? per_core : n);
    }
    const uint64_t span = d->meta ? d->meta->core_range : 0u;
    const uint64_t bytes = ((uint64_t)a << b) * span;
    return vkp_workgroup_storage{ (uint32_t)(bytes < UINT32_MAX ? bytes : UINT32_MAX), b };
}

vkp_job_request vkp_dispatch_requirements(const vkp_dispatch_template *d,
                                          vkp_command_recorder *recorder,
                                          const vkp_dispatch_params *params,
                                          vkp_workgroup_storage storage)
{
    vkp_job_request request = {};
    const vkp_stage_resource_map *map = bound_map(recorder);
    if (map)
        vkp_merged_tables_memory_req(&request, compute_tables(recorder), map);
    vkp_job_request_add(&request, &d->request);
    if (params->is_indirect)
        vkp_job_request_add(&request, &d->indirect_request);
    if (storage.bytes != 0)
        vkp_job_request_part_grow(&request.heap, SCRATCH_ALIGNMENT,
                                  storage.bytes + SCRATCH_ALIGNMENT);
    return request;
}

void vkp_dispatch_record(const vkp_dispatch_template *d, vkp_job_builder *builder,
                         vkp_command_recorder *recorder, const vkp_dispatch_params *params,
                         vkp_workgroup_storage storage)
{
    /* An indirect dispatch starts as one workgroup; its patch job writes
     * the command's counts. The recorder records nothing for direct
     * dispatches of no workgroups, nor indirect ones without the patch
     * program. */
    const bool indirect = params->is_indirect != 0;
    const vkp_workgroup_count count = indirect ? vkp_workgroup_count{ 1, 1, 1 }
                                               : vkp_workgroup_count{ params->direct.x,
                                                                      params->direct.y,
                                                                      params->direct.z };
    if (count.x == 0 || count.y == 0 || count.z == 0 || (indirect && !d->indirect.program))
        return;

    vkp_resource_tables *t = compute_tables(recorder);
    if (const vkp_stage_resource_map *map = bound_map(recorder))
        vkp_resource_tables_merge(t, map, builder, &recorder->draw, VKP_BIND_POINT_COMPUTE);

    uint8_t *values = vkp_meta_take_zeroed(builder, 16, SYSTEM_VALUES_BYTES);
    if (!indirect) {
        const uint32_t counts[3] = { count.x, count.y, count.z };
        memcpy(values + SYSTEM_VALUES_COUNTS, counts, sizeof(counts));
        memcpy(values + SYSTEM_VALUES_BASE, params->direct.extra, sizeof(params->direct.extra));
    }
    set_uniform_slot(t, SYSTEM_VALUES_SLOT, reinterpret_cast<uintptr_t>(values),
                     SYSTEM_VALUES_BYTES);
    if (uint8_t *push = recorder->draw.push.block)
        set_uniform_slot(t, VKP_SLOT_PUSH_CONSTANTS, reinterpret_cast<uintptr_t>(push),
                         PUSH_CONSTANTS_BYTES);
    /* The table and the uniform slots read this dispatch's blocks. */
    t->built_stages = 0;

    gpu_compute_job *job =
        vkp_meta_build_compute_job(&d->binding, d->meta, builder, &count, t, "dispatch");
    gpu_tsd *tsd = reinterpret_cast<gpu_tsd *>(
        static_cast<uintptr_t>(gpu_uvec2_get(job->dcd.fbd_address)));
    uint64_t base = 0;
    uint32_t word = NO_WORKGROUP_STORAGE;
    const uint32_t codes = (uint32_t)d->wls_base_code << 5 | (uint32_t)d->wls_scale_code << 8;
    if (d->wls_small) {
        base = d->meta->shared_memory.gpu_va;
        word = SMALL_SHARED_LOG2_INSTANCES | codes;
    } else if (storage.bytes != 0) {
        base = (builder->heap + SCRATCH_ALIGNMENT - 1) / SCRATCH_ALIGNMENT * SCRATCH_ALIGNMENT;
        builder->heap = base + storage.bytes;
        word = storage.log2_instances | codes;
    }
    tsd->words[1] = word;
    tsd->words[4] = (uint32_t)base;
    tsd->words[5] = (uint32_t)(base >> 32);

    vkp_job_chain *chain = vkp_meta_chain_for_stream(builder, recorder, STREAM_DISPATCH);
    uint16_t patch_index = 0;
    if (indirect) {
        vkp_meta_resources patch;
        vkp_meta_storage_init(&patch, builder, d->indirect.program, 0);
        vkp_meta_storage_bind(&patch, PATCH_COMMAND,
                              params->indirect.address + params->indirect.offset,
                              PATCH_COMMAND_BYTES);
        vkp_meta_storage_bind(&patch, PATCH_JOB, reinterpret_cast<uintptr_t>(job),
                              PATCH_JOB_BYTES);
        vkp_meta_storage_bind(&patch, PATCH_SYSTEM_VALUES, reinterpret_cast<uintptr_t>(values),
                              PATCH_SYSTEM_VALUES_BYTES);
        const vkp_workgroup_count one = { 1, 1, 1 };
        vkp_meta_append_compute_job(&d->indirect, chain, 0, 1, 0, d->meta, builder, &one,
                                    &patch.tables, "dispatch_compute_indirect");
        patch_index = chain->next_job_index;
    }
    uint8_t *bytes = reinterpret_cast<uint8_t *>(job);
    memcpy(bytes + VKP_JOB_DEP1, &patch_index, 2);
    vkp_job_chain_link(chain, bytes);
}
