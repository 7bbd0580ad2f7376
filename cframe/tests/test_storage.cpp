/* Thread storage and tiler descriptors: how requirements pick the scratch
 * block and when a replaced block is let go, the local-storage descriptor,
 * tiler contexts and the heap descriptor, and the patching of queued jobs. */
#include "cframe/tests/cframe_decode.h"
#include "cframe/tests/cframe_test_util.h"

namespace {

class cframe_storage_test : public cframe_with_manager_test {
public:
    void SetUp() override
    {
        cframe_with_manager_test::SetUp();
        ASSERT_EQ(cframe_manager_set_layer_count(m, 3), 0);
    }
    cframe_dec_local_storage descriptor()
    {
        uint64_t address = 0;
        EXPECT_EQ(cframe_thread_storage_get_descriptor(&m->thread_storage, &address), 0);
        cframe_dec_local_storage d = {};
        cframe_decode_local_storage(reinterpret_cast<const uint8_t *>((uintptr_t)address), &d);
        EXPECT_FALSE(d.unlisted);
        return d;
    }
};

TEST_F(cframe_storage_test, requirements_choose_the_size_class)
{
    struct require_case {
        uint32_t size, extra, instances;
        uint8_t grew;
        uint32_t stack_code;
    };
    static const require_case cases[] = {
        { 0, 0, 0, 0, 0 }, { 1, 0, 0, 1, 0 }, /* below 2 bytes: the first block serves */
        { 5, 3, 0, 1, 3 },                    /* ceil(log2(5 + 3)) */
        { 2, 3, 0, 0, 3 },                    /* the largest size, 5, + 3: still 8 */
        { 4, 4, 0, 1, 4 },                    /* 5 + 4 = 9: class 4 */
        { 2, 0, 0, 0, 4 },                    /* the requirement only grows */
    };
    cframe_manager_storage *s = &m->thread_storage;
    cmar_event *event = cmar_user_event_create(ctx);
    ASSERT_NE(event, nullptr);
    for (const require_case &c : cases) {
        uint8_t grew = 9;
        ASSERT_EQ(cframe_thread_storage_require(s, c.size, c.extra, c.instances, event, &grew), 0) << c.size;
        EXPECT_EQ(grew, c.grew) << c.size << "+" << c.extra;
        EXPECT_EQ(s->block->stack_code, c.stack_code) << c.size << "+" << c.extra;
    }
    EXPECT_EQ(s->requirement, 5u);
    /* Work-group instances need a block with the work-group area. */
    uint8_t grew = 0;
    ASSERT_EQ(cframe_thread_storage_require(s, 0, 0, 3, event, &grew), 0);
    EXPECT_EQ(grew, 1u);
    EXPECT_EQ(s->block->wg_size, 4u);
    const cframe_dec_local_storage d = descriptor();
    EXPECT_EQ(d.size_class, 4u);
    EXPECT_EQ(d.tls, s->block->memory.gpu_va);
    EXPECT_EQ(d.wls, s->block->wg_address);
    EXPECT_EQ(d.wls_size_scale, 3u); /* log2(4) + 1 */
    EXPECT_EQ(d.wls_instances, 6u);
    EXPECT_EQ(d.wls_size_base, 0u);
    /* Without an event the old block could not be let go safely. */
    EXPECT_EQ(cframe_thread_storage_require(s, 1u << 10, 0, 0, nullptr, &grew), CFRAME_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(s->block->stack_code, 4u);
    cmar_event_set_status(event, CMAR_EVENT_COMPLETE);
    cmar_event_release(event);
}

TEST_F(cframe_storage_test, a_replaced_block_lives_until_the_event_completes)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    cframe_manager_storage *s = &m->thread_storage;
    cframe_thread_storage *old = s->block;
    cctx_thread_storage_retain(old); /* ours, to watch the count */
    const uint32_t refs = old->ref.count;
    const uint64_t before = descriptor().tls;

    /* The frame's done event completes when the GPU has run its batch. */
    cmem_hmem_handle result;
    ASSERT_EQ(cmem_transient2_alloc(&m->frame->memory.gpu_alloc_1, &result, 64, 6), 0);
    ASSERT_EQ(cframep_append_event_write(m, nullptr, result.gpu_va, 0, 0), 0);
    ASSERT_EQ(cframep_submit_compute_chain(m, &m->job_chains), 0);
    cmar_event *done = cframe_frame_get_done_event(m->frame);
    ASSERT_NE(done, nullptr);
    cmar_event_retain(done);
    uint8_t grew = 0;
    ASSERT_EQ(cframe_thread_storage_require(s, 5, 3, 0, done, &grew), 0);
    EXPECT_EQ(grew, 1u);
    EXPECT_NE(s->block, old);
    EXPECT_EQ(s->block->stack_code, 3u);
    EXPECT_EQ(s->rewrite, 1u);
    EXPECT_NE(descriptor().tls, before);
    EXPECT_EQ(old->ref.count, refs - 1); /* the context let go; the manager's waits */

    cframe_frame_end(m->frame);
    ASSERT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(ctx->base.fd) == 1; }));
    EXPECT_EQ(old->ref.count, refs - 1);
    zuno_sim_release_all(ctx->base.fd);
    EXPECT_EQ(cmar_event_wait(done), 0);
    ASSERT_TRUE(zuno_test_poll([&] { return __atomic_load_n(&old->ref.count, __ATOMIC_SEQ_CST) == refs - 2; }));
    cmar_event_release(done);
    cctx_thread_storage_release(old);
}

TEST_F(cframe_storage_test, tiler_contexts_and_the_heap)
{
    cframe_layer_state *tiler = &m->layer_state;
    tiler->hierarchy_mask = 0x1FFF;
    const cframe_tiler_layer_info info = { 0x10000000, 0x10400000, 1920, 1080, 7 };
    ASSERT_EQ(cframe_layer_build_tiler(&m->layer_set, 1, tiler, &info, m->frame->epochs[0], &m->frame->memory), 0);
    const uint64_t address = m->layer_set.layers[1].tiler_context;
    ASSERT_EQ(address, tiler->handles[1].gpu_va);
    EXPECT_EQ(address % 64, 0u);
    cframe_dec_tiler_context c;
    cframe_decode_tiler_context(reinterpret_cast<const uint8_t *>((uintptr_t)address), &c);
    EXPECT_FALSE(c.unlisted);
    EXPECT_EQ(c.polygon_list, 0u);
    EXPECT_EQ(c.hierarchy_mask, 0x1FFFu);
    EXPECT_EQ(c.sample_pattern, 2u); /* 7 is not a pattern: 2 */
    EXPECT_EQ(c.width_m1, 1919u);
    EXPECT_EQ(c.height_m1, 1079u);
    EXPECT_EQ(c.heap, tiler->heap_descriptor.gpu_va);
    cframe_dec_tiler_heap h;
    cframe_decode_tiler_heap(reinterpret_cast<const uint8_t *>((uintptr_t)c.heap), &h);
    EXPECT_FALSE(h.unlisted);
    EXPECT_EQ(h.size, 0x400000u);
    EXPECT_EQ(h.base, 0x10000000u);
    EXPECT_EQ(h.bottom, 0x10000000u);
    EXPECT_EQ(h.top, 0x10400000u);

    /* The shared context of work without a layer. */
    uint64_t empty = 0;
    ASSERT_EQ(cframe_tiler_get_empty_context(tiler, &m->frame->memory.gpu_alloc_1, nullptr, &empty), 0);
    cframe_decode_tiler_context(reinterpret_cast<const uint8_t *>((uintptr_t)empty), &c);
    EXPECT_EQ(c.width_m1, 126u);
    EXPECT_EQ(c.height_m1, 126u);
    EXPECT_EQ(c.hierarchy_mask, 1u);
    EXPECT_EQ(c.sample_pattern, 0u);
    EXPECT_EQ(c.heap, tiler->heap_descriptor.gpu_va);
    uint64_t again = 0;
    ASSERT_EQ(cframe_tiler_get_empty_context(tiler, &m->frame->memory.gpu_alloc_1, nullptr, &again), 0);
    EXPECT_EQ(again, empty);

    EXPECT_EQ(cframe_tiler_get_context(tiler, 3, &m->frame->memory.gpu_alloc_1, &again), CFRAME_ERROR_INVALID);
    cframe_tiler_reset(tiler);
    EXPECT_EQ(tiler->handles[1].gpu_va, 0u);
    EXPECT_EQ(tiler->empty_context.gpu_va, 0u);
    EXPECT_EQ(tiler->heap_descriptor.gpu_va, 0u);
}

TEST_F(cframe_storage_test, queued_jobs_get_storage_and_tiler_contexts)
{
    struct patch_case {
        const char *what;
        int32_t kind;
        uint8_t type_byte;
        uint32_t view, count;
        uint32_t storage_at[2];  /* 0: none */
        int32_t tiler_layer[2];  /* per copy: -1 none, -2 the empty context */
    };
    static const patch_case cases[] = {
        { "compute", 9, 9, 0, 1, { 176, 0 }, { -1, -1 } },
        { "vertex", 1, 11, 0, 1, { 176, 0 }, { -1, -1 } },
        { "tiler per layer", 2, 15, 1, 2, { 240, 0 }, { 1, 2 } },
        { "point pre-job", 7, 15, 0, 1, { 240, 0 }, { -2, -1 } },
        { "vertex and tiler", 10, 21, 0, 1, { 240, 368 }, { 0, -1 } },
        { "nothing", -1, 9, 0, 1, { 0, 0 }, { -1, -1 } },
    };
    for (const patch_case &c : cases) {
        cmem_hmem_handle h;
        ASSERT_EQ(cmem_transient2_alloc(&m->frame->memory.gpu_alloc_1, &h, 1024, 6), 0);
        uint8_t *jobs = reinterpret_cast<uint8_t *>((uintptr_t)h.gpu_va);
        memset(jobs, 0, 1024);
        jobs[16] = c.type_byte;
        cstate_job_entry entry = {};
        entry.kind = (uint32_t)c.kind;
        entry.view = c.view;
        entry.count = c.count;
        entry.descriptor = jobs;
        ASSERT_EQ(cframe_jobs_patch_storage(&entry, m), 0) << c.what;
        uint64_t storage = 0;
        ASSERT_EQ(cframe_thread_storage_get_descriptor(&m->thread_storage, &storage), 0);
        for (uint32_t copy = 0; copy < c.count; ++copy) {
            const uint8_t *job = jobs + 256 * copy;
            uint64_t word;
            for (uint32_t at : { 176u, 240u, 368u }) {
                memcpy(&word, job + at, 8);
                const bool expected = at == c.storage_at[0] || at == c.storage_at[1];
                if (at < 256 || c.count == 1) { /* copies are 256 bytes apart */
                    EXPECT_EQ(word, expected ? storage : 0u) << c.what << " copy " << copy << " at " << at;
                }
            }
            memcpy(&word, job + 72, 8);
            const int32_t layer = c.tiler_layer[copy];
            const uint64_t context = layer >= 0 ? m->layer_state.handles[layer].gpu_va
                                     : layer == -2 ? m->layer_state.empty_context.gpu_va
                                                   : 0;
            EXPECT_EQ(word, context) << c.what << " copy " << copy;
            if (layer != -1) {
                EXPECT_NE(context, 0u) << c.what;
            }
        }
    }
}

} // namespace
