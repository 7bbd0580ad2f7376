/* Query work on the GPU: the copy of a pool's results into a buffer (one
 * job of "copy_query_pool_results" for all queries of a call) and the
 * processing of ended occlusion queries (one job of
 * "process_occlusion_query" per query, summing the per-core counters into
 * the result slot and marking it available). */
#include <string.h>

#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/src/zuno_vulkan_command.h"

enum : uint32_t {
    VKPP_PROGRAM_COPY_QUERY_RESULTS = 17,
    VKPP_PROGRAM_PROCESS_OCCLUSION = 37,
    VKPP_COPY_UNIFORM_BYTES = 8,
    VKPP_COPY_RECORD_BYTES = 120,
    VKPP_OCCLUSION_UNIFORM_BYTES = 4,
    VKPP_OCCLUSION_RECORD_BYTES = 88,
    /* Stream class of query work (with the transfer class for copies). */
    VKPP_QUERY_STREAM = VKP_META_STREAM_EXTENDED,
    VKPP_COPY_STREAM = VKP_META_STREAM_TRANSFER | VKP_META_STREAM_EXTENDED,
    /* Copy parameter bits of the program's `params.y`. */
    VKPP_COPY_32BIT = 1u << 0,
    VKPP_COPY_NO_AVAILABILITY = 1u << 1,
    VKPP_COPY_PARTIAL = 1u << 2,
    VKPP_COPY_OCCLUSION = 1u << 3,
};

/* ---- Query-pool result copy -------------------------------------------------------- */

void vkp_meta_copy_query_results_init(vkp_meta_copy_query_results_state *op,
                                      vkp_meta_device_state *meta)
{
    op->meta = meta;
    op->binding = vkp_meta_program_binding{};
    op->request = vkp_job_request{};
    const vkp_program_record *program = meta->programs[VKPP_PROGRAM_COPY_QUERY_RESULTS];
    vkp_meta_program_binding_init(&op->binding, program, 1);
    if (program)
        op->request = vkp_meta_unit_request(&op->binding, meta, VKPP_COPY_UNIFORM_BYTES,
                                            VKPP_COPY_RECORD_BYTES);
}

/* The current GPU chain when it carries both classes of the copy, or has
 * no barrier yet (it takes them); else a new chain of both, made current. */
static vkp_job_chain *vkpp_copy_chain(vkp_job_builder *builder, vkp_command_recorder *recorder)
{
    vkp_job_chain *chain = recorder->current_chain;
    if (chain && chain->kind == VKP_CHAIN_GPU) {
        if ((chain->stream_mask & VKPP_COPY_STREAM) == VKPP_COPY_STREAM)
            return chain;
        if (!chain->flags[0]) {
            chain->stream_mask |= VKPP_COPY_STREAM;
            return chain;
        }
    }
    chain = vkp_job_builder_new_chain(builder, VKP_CHAIN_GPU, VKPP_COPY_STREAM);
    vkp_command_recorder_append_chain(recorder, chain);
    return chain;
}

void vkp_meta_copy_query_results(vkp_meta_copy_query_results_state *op,
                                 vkp_job_builder *builder, vkp_draw_state *draw,
                                 vkp_command_recorder *recorder, uint8_t pool_type,
                                 uint64_t results, uint64_t destination,
                                 const vkp_query_copy_request *request, uint8_t wait)
{
    (void)draw;
    uint32_t e;
    if (pool_type == VKP_QUERY_OCCLUSION)
        e = 16;
    else if (pool_type == VKP_QUERY_TIMESTAMP)
        e = 8;
    else
        return;
    const uint64_t s = results + (uint64_t)e * request->first;
    const uint64_t d = destination + request->offset;
    const uint32_t n = request->count;

    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, builder, op->binding.program, VKPP_COPY_UNIFORM_BYTES);
    const uint32_t params[2] = {
        n, (request->results_32bit ? VKPP_COPY_32BIT : 0u) |
               (request->no_availability ? VKPP_COPY_NO_AVAILABILITY : 0u) |
               (request->partial ? VKPP_COPY_PARTIAL : 0u) |
               (pool_type == VKP_QUERY_OCCLUSION ? VKPP_COPY_OCCLUSION : 0u)
    };
    memcpy(resources.push_constants, params, sizeof(params));

    auto *buffers = reinterpret_cast<vkp_attribute_buffer_record *>(vkp_meta_take_zeroed(builder, 32, 32));
    auto *attributes = reinterpret_cast<vkp_attribute_record *>(vkp_meta_take_zeroed(builder, 8, 48));
    const uint32_t two = vkp_format_integer_attribute(5, 2, 1);
    const uint32_t one = vkp_format_integer_attribute(5, 1, 1);
    const uint32_t stride = (uint32_t)request->stride;
    vkp_attribute_view_set(&buffers[0], &attributes[0], 0, s, (uint64_t)e * n, e, two);
    vkp_attribute_view_set(&buffers[1], &attributes[2], 1, d, (uint64_t)n * request->stride,
                           stride, one);
    /* The other slots share the two buffers at their own offsets. */
    const uint32_t lo_s = (uint32_t)(s & 63u), lo_d = (uint32_t)(d & 63u);
    const struct { uint32_t slot, buffer, format, offset; } more[] = {
        { 1, 0, two, lo_s + 8 }, { 3, 1, one, lo_d + 4 }, { 4, 1, two, lo_d }, { 5, 1, two, lo_d + 8 },
    };
    for (const auto &m : more) {
        attributes[m.slot].buffer_format = m.buffer | m.format << 10;
        attributes[m.slot].offset = m.offset;
    }
    resources.tables.attributes = reinterpret_cast<uintptr_t>(attributes);
    resources.tables.attribute_buffers = reinterpret_cast<uintptr_t>(buffers);

    const vkp_workgroup_count groups = { 1, 1, 1 };
    vkp_job_chain *chain = vkpp_copy_chain(builder, recorder);
    vkp_meta_append_compute_job(&op->binding, chain, 1, 0, 0, op->meta, builder, &groups,
                                &resources.tables, "copy_query_pool_results");
    /* Waiting for results: the copy waits in full for the query work
     * recorded before it. */
    if (wait)
        chain->flags_mask |= VKPP_QUERY_STREAM;
}

/* ---- Occlusion query processing ---------------------------------------------------- */

void vkp_meta_occlusion_query_init(vkp_meta_occlusion_query_state *op,
                                   vkp_meta_device_state *meta)
{
    op->meta = meta;
    op->binding = vkp_meta_program_binding{};
    op->per_call = vkp_job_request{};
    op->per_query = vkp_job_request{};
    const vkp_program_record *program = meta->programs[VKPP_PROGRAM_PROCESS_OCCLUSION];
    vkp_meta_program_binding_init(&op->binding, program, 1);
    if (!program)
        return;
    op->per_query = vkp_meta_storage_memory_req(program, VKPP_OCCLUSION_UNIFORM_BYTES);
    vkp_job_request_part_grow(&op->per_query.gpu, 32, VKPP_OCCLUSION_RECORD_BYTES);
    vkp_meta_job_add_requirements(&op->binding, &op->per_query, meta);
    /* A new chain and a query link of each query (links are host records). */
    vkp_job_request_part_grow(&op->per_call.host, 8, VKP_META_CHAIN_HOST_BYTES + 24);
    vkp_job_request_part_grow(&op->per_query.host, 8, 24);
}

vkp_job_request vkp_meta_occlusion_query_requirements(const vkp_meta_occlusion_query_state *op,
                                                      uint32_t count)
{
    vkp_job_request request = op->per_call;
    for (uint32_t i = 0; i < count; ++i)
        vkp_job_request_add(&request, &op->per_query);
    return request;
}

/* The chain of query processing: behind a render pass's work when the
 * current chain is a view's vertex chain (without making it current),
 * else the current GPU chain of the query class (taking it when it has no
 * jobs yet) or a new one made current. */
static vkp_job_chain *vkpp_occlusion_chain(vkp_job_builder *builder, vkp_command_recorder *recorder)
{
    vkp_job_chain *chain = recorder->current_chain;
    if (chain && (chain->stream_mask & 1u)) {
        vkp_job_chain *last = recorder->last_chain;
        if (last->kind == VKP_CHAIN_GPU && last->stream_mask == VKPP_QUERY_STREAM)
            return last;
        vkp_job_chain *fresh = vkp_job_builder_new_chain(builder, VKP_CHAIN_GPU, VKPP_QUERY_STREAM);
        vkp_command_recorder_append_chain(recorder, fresh);
        recorder->current_chain = chain;
        return fresh;
    }
    return vkp_meta_chain_for_stream(builder, recorder, VKPP_QUERY_STREAM);
}

void vkp_meta_process_occlusion_queries(vkp_meta_occlusion_query_state *op,
                                        vkp_job_builder *builder, vkp_draw_state *draw,
                                        vkp_command_recorder *recorder, vkp_query *queries,
                                        uint32_t count)
{
    (void)draw;
    vkp_job_chain *chain = vkpp_occlusion_chain(builder, recorder);
    const uint32_t two = vkp_format_integer_attribute(5, 2, 1);
    const uint32_t cores = op->meta->core_range;
    for (uint32_t i = 0; i < count; ++i) {
        vkp_query *q = &queries[i];
        vkp_meta_resources resources;
        vkp_meta_storage_init(&resources, builder, op->binding.program, VKPP_OCCLUSION_UNIFORM_BYTES);
        memcpy(resources.push_constants, &cores, sizeof(cores));
        auto *buffers = reinterpret_cast<vkp_attribute_buffer_record *>(vkp_meta_take_zeroed(builder, 32, 32));
        auto *attributes = reinterpret_cast<vkp_attribute_record *>(vkp_meta_take_zeroed(builder, 8, 16));
        vkp_attribute_view_set(&buffers[0], &attributes[0], 0, q->counters.gpu_va, 8ull * cores, 8, two);
        vkp_attribute_view_set(&buffers[1], &attributes[1], 1, q->result, 16, 8, two);
        resources.tables.attributes = reinterpret_cast<uintptr_t>(attributes);
        resources.tables.attribute_buffers = reinterpret_cast<uintptr_t>(buffers);
        const vkp_workgroup_count groups = { 1, 1, 1 };
        vkp_meta_append_compute_job(&op->binding, chain, 1, 0, 0, op->meta, builder, &groups,
                                    &resources.tables, "process_occlusion_query");
        vkp_job_chain_add_query_slot(chain, builder, q);
    }
    chain->flags[1] |= 0x22u;
}
