/* The device's meta state: what a device gets, failures at every step
 * unwinding (test hook and simulated kernel), the JIT ids, the shared-size
 * encoding, the tables written once and the services queues use. */
#include <semaphore.h>

#include "cmar/zuno_cmar.h"
#include "common_context/zuno_cctx.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/tests/vk_test_util.h"

namespace {

// The state returned is the live device's own, not a copy, so whatever a test does through it
// (taking ids, releasing events into slots) stays until vkDestroyDevice.
vkp_meta_device_state *meta_of(VkDevice device)
{
    return vkp_device_from_handle(device)->context.backend;
}

// Nothing here checks the handle or its size: callers compare the size first when they read a
// whole table, and an empty handle must not be passed.
template <class T> const T *cpu(const cmem_hmem_handle &h)
{
    /* The meta state's heaps map blocks at their GPU address. */
    return reinterpret_cast<const T *>(static_cast<uintptr_t>(h.gpu_va));
}

int semaphore_value(sem_t *s)
{
    // The -1 survives if sem_getvalue fails, so a failed read cannot match the counts the tests
    // expect.
    int value = -1;
    sem_getvalue(s, &value);
    return value;
}

/* A second meta state on a live device's context and program cache. */
class vk_meta_state : public vk_device_test {
protected:
    // Holds nothing until init() runs. It borrows the device's context and program cache, so a
    // test has to term it while the device is still alive.
    vkp_meta_device_state state;
    const vkp_meta_options options = VKP_DEVICE_OPTIONS_INIT;

    void TearDown() override
    {
        // The fail step is a global. A test that leaves early through an ASSERT would otherwise
        // carry it into the device creation of the next test.
        vkpp_meta_fail_step = VKPP_META_STEP_NONE;
        vk_device_test::TearDown();
    }
    cctx_context *ctx() { return meta_of(device)->ctx; }
    // Returns the status of vkp_meta_device_state_init. It overwrites the state without releasing
    // anything, so each call after the first needs a vkp_meta_device_state_term before it.
    int init()
    {
        // An init that stops early leaves the later fields as they were. Zeroing them lets the
        // tests read the ready flags after a failure and lets term tell what was reached.
        memset(&state, 0, sizeof(state));
        // Has to come after the memset, which would wipe the tables' set-up.
        vkp_tess_tables_init(&state.tess_tables);
        return vkp_meta_device_state_init(&state, meta_of(device)->program_cache, ctx(), &options);
    }
    /* Gives the context's idle GPU memory back to the kernel, so that what a
     * state allocates next reaches the simulator. */
    void give_back() { cmem_base_give_back(&ctx()->mem.base_alloc, UINT64_MAX); }
    // Counts after handing idle blocks back, since memory the context merely caches would
    // otherwise look like a leak. As a side effect the next allocation has to go to the simulated
    // kernel.
    uint64_t live_gpu_allocations()
    {
        give_back();
        return zuno_sim_get_mem_stats().live_allocations;
    }
};

} // namespace

TEST_F(vk_device_test, meta_state_of_a_new_device)
{
    vkp_meta_device_state *meta = meta_of(device);
    // The seven flags are added up, so 7 means each of them is 1.
    EXPECT_EQ(meta->general_heap_ready + meta->descriptor_heap_ready + meta->queue_word_heap_ready +
                  meta->event_heap_ready + meta->semaphore_ready +
                  meta->thread_storage_mutex_ready + meta->slot_table_ready,
              7);
    const uint8_t options[7] = { 0, 0, 0, 0, 0, 0, 1 };
    EXPECT_EQ(memcmp(meta->options.bytes, options, 7), 0);
    /* The simulated GPU has cores 0-3. */
    EXPECT_EQ(meta->core_range, 4u);
    EXPECT_EQ(cmem_hmem_get_size(&meta->shared_memory), 64u * 64u * 4u);
    EXPECT_EQ(meta->shared_memory.gpu_va % 4096, 0u);
    // m = 0 and s = 7 are the encoding of 64 bytes: (2 * 0 + 1) << (7 - 1) = 64.
    EXPECT_EQ(meta->shared_size_m, 0u);
    EXPECT_EQ(meta->shared_size_s, 7u);
    for (uint32_t id = 0; id < VKP_INTERNAL_SHADER_COUNT; ++id)
        EXPECT_NE(meta->programs[id], nullptr) << id;
    // Thread storage is not part of device creation; vkp_meta_stack_classes_prepare fills these
    // handles when a class is first asked for.
    for (const cmem_hmem_handle &h : meta->thread_storage)
        EXPECT_EQ(h.record, nullptr);
    // A count of 1 lets the first waiter through without a post.
    EXPECT_EQ(semaphore_value(&meta->submission), 1);
    EXPECT_EQ(meta->ctx->cmar.hooks[1][1], &vkp_meta_post_semaphore);
    EXPECT_EQ(meta->last_jit_id, 0u);
}

TEST_F(vk_device_test, sample_position_tables)
{
    struct table_case { uint32_t index; std::vector<uint32_t> pattern; };
    // Each pattern lists only the leading entries of its table; the loop below supplies the value
    // expected in the rest.
    const table_case cases[] = {
        { 0, { 0x00800080 } },
        { 1, { 0x00400040, 0x004000C0, 0x00C00040, 0x00C000C0 } },
        { 2, { 0x00200060, 0x006000E0, 0x00A00020, 0x00E000A0 } },
        { 3, { 0x00500090, 0x00B00070, 0x009000D0, 0x00300050, 0x00D00030, 0x00700010,
               0x00F000B0, 0x001000F0 } },
        { 4, { 0x00900090, 0x00500070, 0x00A00050, 0x007000C0, 0x00600030, 0x00D000A0,
               0x00B000D0, 0x003000B0, 0x00E00060, 0x00100080, 0x00200040, 0x00C00020,
               0x00800000, 0x004000F0, 0x00F000E0, 0x00000010 } },
    };
    vkp_meta_device_state *meta = meta_of(device);
    for (const table_case &c : cases) {
        const cmem_hmem_handle &h = meta->sample_positions[c.index];
        // 132 bytes are 33 words of 4 bytes, the range the loop reads through a raw pointer, so a
        // smaller table must stop the test here.
        ASSERT_GE(cmem_hmem_get_size(&h), 132u);
        EXPECT_EQ(h.gpu_va % 64, 0u);
        const uint32_t *words = cpu<uint32_t>(h);
        for (uint32_t k = 0; k < 33; ++k) {
            // Past the pattern each entry repeats 0x00800080. Table 1, for example, has four
            // entries of its own, and entries 4 to 32 hold the filler.
            const uint32_t expected = k < c.pattern.size() ? c.pattern[k] : 0x00800080u;
            EXPECT_EQ(words[k], expected) << "table " << c.index << " entry " << k;
        }
    }
}

TEST_F(vk_device_test, default_sampler_table_has_four_groups_of_eight)
{
    uint8_t base[32];
    // The 0xEE fill shows that the init writes all 32 bytes: a byte it skipped would not compare
    // equal to the expected zeros.
    memset(base, 0xEE, sizeof(base));
    vkp_default_sampler_descriptor_init(base);
    // The bytes after the eighth are zero by the rules of array initialisation, and the comparison
    // covers them too.
    const uint8_t expected_base[32] = { 0x01, 0x99, 0x89, 0x18, 0, 0, 0xFF, 0x1F };
    EXPECT_EQ(memcmp(base, expected_base, 32), 0);

    const cmem_hmem_handle &h = meta_of(device)->default_samplers;
    EXPECT_EQ(h.gpu_va % 32, 0u);
    const uint8_t *table = cpu<uint8_t>(h);
    const uint8_t byte3[4] = { 0x18, 0x00, 0x1A, 0x02 };
    for (uint32_t d = 0; d < 32; ++d) {
        uint8_t expected[32];
        memcpy(expected, expected_base, 32);
        // Only byte 3 tells the groups apart. Descriptor 13 is in group 13 / 8 = 1 and so expects
        // 0x00 there, with the other 31 bytes as in the base.
        expected[3] = byte3[d / 8];
        EXPECT_EQ(memcmp(table + 32 * d, expected, 32), 0) << "descriptor " << d;
    }
}

TEST_F(vk_sim_test, gpu_without_cores_has_an_empty_shared_buffer)
{
    // Must be set before the device is created, because the core range and the shared buffer are
    // settled during creation. With a range of 0 the handle stays empty and creation still
    // succeeds.
    zuno_sim_set_property(25, 0);
    VkInstance instance = create_instance();
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(create_device(physical_device(instance), nullptr, &device), VK_SUCCESS);
    EXPECT_EQ(meta_of(device)->core_range, 0u);
    EXPECT_EQ(meta_of(device)->shared_memory.record, nullptr);
    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
}

/* ---- Failures ---------------------------------------------------------------- */

struct step_case {
    uint32_t step;
    int status;
};
/* Mutexes and the semaphore fail with 2, heap set-up with the memory
 * module's 3, allocations with 1, the program registration with the cache's
 * status. */
static const step_case step_cases[] = {
    { VKPP_META_STEP_THREAD_STORAGE_MUTEX, 2 }, { VKPP_META_STEP_GENERAL_HEAP, 3 },
    { VKPP_META_STEP_SHARED_SIZE, 1 },          { VKPP_META_STEP_SHARED_MEMORY, 1 },
    { VKPP_META_STEP_PROGRAMS, 2 },             { VKPP_META_STEP_SAMPLE_POSITIONS, 1 },
    { VKPP_META_STEP_DESCRIPTOR_HEAP, 3 },      { VKPP_META_STEP_QUEUE_WORD_HEAP, 3 },
    { VKPP_META_STEP_EVENT_HEAP, 3 },           { VKPP_META_STEP_DEFAULT_SAMPLERS, 1 },
    { VKPP_META_STEP_SLOT_TABLE, 2 },           { VKPP_META_STEP_SEMAPHORE, 2 },
};

TEST_F(vk_meta_state, failure_at_each_step_unwinds_and_registers_the_hook_after_step_two)
{
    // One complete init and term comes before the baseline, so that memory the shared context or
    // program cache keeps afterwards is counted in `before` and not taken for a leak of the first
    // failing step.
    ASSERT_EQ(init(), 0);
    vkp_meta_device_state_term(&state);
    const uint64_t before = live_gpu_allocations();
    for (const step_case &c : step_cases) {
        // Creating the device has already set this hook. Clearing it in each round makes the check
        // below prove that this init registered it.
        cmar_context_set_hook(ctx(), 1, 1, nullptr);
        vkpp_meta_fail_step = c.step;
        EXPECT_EQ(init(), c.status) << "step " << c.step;
        vkpp_meta_fail_step = VKPP_META_STEP_NONE;
        /* Exactly the steps before the failed one are done. */
        const uint8_t ready[] = {
            state.thread_storage_mutex_ready, state.general_heap_ready,
            state.descriptor_heap_ready,      state.queue_word_heap_ready,
            state.event_heap_ready,           state.slot_table_ready,
            state.semaphore_ready,
        };
        // Step numbers matching ready[] entry by entry; both arrays must keep the same order. A
        // failure at step 9 expects 1, 1, 1, 0, 0, 0, 0, since only steps 2, 3 and 8 come before
        // it.
        const uint32_t steps[] = { 2, 3, 8, 9, 10, 12, 13 };
        for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i)
            EXPECT_EQ(ready[i], steps[i] < c.step ? 1 : 0) << "step " << c.step << ", " << steps[i];
        // The hook is registered between the mutex step and the general heap, and a later failure
        // leaves it in place. Only the first case therefore expects null.
        EXPECT_EQ(ctx()->cmar.hooks[1][1],
                  c.step == VKPP_META_STEP_THREAD_STORAGE_MUTEX ? nullptr : &vkp_meta_post_semaphore)
            << "step " << c.step;
        // Term must accept a state whose init failed at any of these steps and release just what
        // was reached.
        vkp_meta_device_state_term(&state);
        EXPECT_EQ(live_gpu_allocations(), before) << "step " << c.step;
    }
    // The context belongs to the live device, so its hook is put back whatever the last round
    // left.
    cmar_context_set_hook(ctx(), 1, 1, vkp_meta_post_semaphore);
}

TEST_F(vk_meta_state, failed_gpu_allocation_anywhere_in_init_unwinds)
{
    // Besides giving the baseline, this empties the context's cache. Blocks reused from it would
    // make no request, and the count taken below would come out too low.
    const uint64_t before = live_gpu_allocations();
    const uint64_t first = zuno_sim_request_count(5);
    ASSERT_EQ(init(), 0);
    // The number of allocation requests one successful init makes, which bounds the loop that
    // fails each of them in turn.
    const uint32_t allocations = (uint32_t)(zuno_sim_request_count(5) - first);
    vkp_meta_device_state_term(&state);
    ASSERT_GE(allocations, 2u); /* the general heap's and the descriptor heap's */
    for (uint32_t nth = 1; nth <= allocations; ++nth) {
        // In the first round this also gives back what the counting run left idle, so that the nth
        // request falls on the same allocation as it did there.
        EXPECT_EQ(live_gpu_allocations(), before);
        /* That allocation and every later one fail (the memory module
         * retries a failed one). */
        zuno_sim_fail_request(5, nth, 1000, ENOMEM);
        EXPECT_EQ(init(), 1) << "allocation " << nth;
        // Ends the forced failures before term and before the next round's init.
        zuno_sim_reset();
        // No GPU memory is requested before the hook is registered, so it is in place whichever
        // allocation fails.
        EXPECT_EQ(ctx()->cmar.hooks[1][1], &vkp_meta_post_semaphore);
        vkp_meta_device_state_term(&state);
        EXPECT_EQ(live_gpu_allocations(), before) << "allocation " << nth;
    }
}

/* The device's creation stages take the meta state's failures: creation
 * reports the step's status and leaves nothing behind. */
TEST_F(vk_sim_test, device_creation_unwinds_at_each_meta_step)
{
    VkInstance instance = create_instance();
    VkPhysicalDevice pd = physical_device(instance);
    // A device is created and destroyed before the baseline is read, so that anything a first
    // creation leaves allocated is not blamed on the first failing step.
    VkDevice warm = VK_NULL_HANDLE;
    ASSERT_EQ(create_device(pd, nullptr, &warm), VK_SUCCESS);
    vkDestroyDevice(warm, nullptr);
    const uint64_t gpu_before = zuno_sim_get_mem_stats().live_allocations;
    for (const step_case &c : step_cases) {
        // A new counter for each step keeps a host allocation left over from one step from showing
        // up in the next.
        vk_counting_allocator counter;
        VkAllocationCallbacks cb = counter.callbacks();
        vkpp_meta_fail_step = c.step;
        VkDevice device = VK_NULL_HANDLE;
        EXPECT_EQ(create_device(pd, &cb, &device), vkp_result_from_status(c.status))
            << "step " << c.step;
        vkpp_meta_fail_step = VKPP_META_STEP_NONE;
        EXPECT_EQ(device, nullptr);
        EXPECT_TRUE(counter.live.empty()) << "step " << c.step;
        EXPECT_FALSE(counter.bad_free);
        EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, gpu_before) << "step " << c.step;
    }
    vkDestroyInstance(instance, nullptr);
}

/* ---- JIT ids ------------------------------------------------------------------- */

TEST_F(vk_device_test, jit_ids_rotate_within_their_group)
{
    vkp_meta_device_state *meta = meta_of(device);
    // Group g owns ids 4g + 1 to 4g + 4, and the fifth acquisition wraps round to the group's
    // first id.
    const uint32_t expected[2][5] = { { 1, 2, 3, 4, 1 }, { 5, 6, 7, 8, 5 } };
    for (uint32_t group = 0; group < 2; ++group) {
        for (uint32_t expect : expected[group]) {
            // A non-null marker that is never dereferenced; it shows that acquire itself writes
            // null when the slot holds no event.
            cmar_event *previous = reinterpret_cast<cmar_event *>(1);
            const uint32_t id = vkp_jit_id_acquire(meta, &previous, group);
            EXPECT_EQ(id, expect) << "group " << group;
            EXPECT_EQ(meta->last_jit_id, expect);
            EXPECT_EQ(previous, nullptr);
            // Each id goes back before the next acquisition, so the whole group is free every
            // time. The ids advance because of the rotation, not because lower ones are taken.
            vkp_jit_id_release(meta, id, nullptr);
        }
    }
}

TEST_F(vk_device_test, a_full_group_gives_no_id_and_skips_held_ones)
{
    vkp_meta_device_state *meta = meta_of(device);
    cmar_event *previous = nullptr;
    for (uint32_t expect = 1; expect <= 4; ++expect)
        EXPECT_EQ(vkp_jit_id_acquire(meta, &previous, 0), expect);
    previous = reinterpret_cast<cmar_event *>(1);
    // Id 0 means that no slot was free. The call does not wait, and it still overwrites
    // `previous`, so the caller never sees a stale event.
    EXPECT_EQ(vkp_jit_id_acquire(meta, &previous, 0), 0u);
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(vkp_jit_id_acquire(meta, &previous, 1), 5u); /* the other group is free */
    /* With 1 and 3 given back the search goes on after the last id found. */
    vkp_jit_id_release(meta, 3, nullptr);
    vkp_jit_id_release(meta, 1, nullptr);
    // The last id found was 4, so the search wraps to 1. The next one starts at 2, which is still
    // held, and gives 3; after that the group is full again.
    EXPECT_EQ(vkp_jit_id_acquire(meta, &previous, 0), 1u);
    EXPECT_EQ(vkp_jit_id_acquire(meta, &previous, 0), 3u);
    EXPECT_EQ(vkp_jit_id_acquire(meta, &previous, 0), 0u);
}

TEST_F(vk_device_test, previous_user_reference_passes_to_the_acquirer)
{
    vkp_meta_device_state *meta = meta_of(device);
    cmar_event *event = cmar_user_event_create(meta->ctx);
    ASSERT_NE(event, nullptr);
    cmar_event *previous = nullptr;
    const uint32_t id = vkp_jit_id_acquire(meta, &previous, 1);
    // Release takes over the caller's reference instead of adding one, hence the retain first: one
    // reference for the slot, one for the test.
    cmar_event_retain(event); /* the reference the slot keeps */
    vkp_jit_id_release(meta, id, event);
    EXPECT_EQ(event->ref.count, 2u);

    /* Three more acquisitions reach the id again. */
    for (uint32_t i = 0; i < 3; ++i) {
        vkp_jit_id_release(meta, vkp_jit_id_acquire(meta, &previous, 1), nullptr);
        EXPECT_EQ(previous, nullptr);
    }
    // The group has four ids and the rotation moved on by one with each of the three rounds above,
    // so this acquisition is back at the first id and finds the event stored there.
    EXPECT_EQ(vkp_jit_id_acquire(meta, &previous, 1), id);
    EXPECT_EQ(previous, event);
    EXPECT_EQ(event->ref.count, 2u); /* handed over, not dropped */
    // The acquirer now owns the slot's reference and must drop it; the second release is for the
    // one from creation.
    cmar_event_release(previous);
    cmar_event_release(event);
}

TEST_F(vk_sim_test, teardown_drops_the_events_the_slots_hold)
{
    // The event lives in a context of its own, so that its count can still be read once the device
    // and its context are gone.
    cctx_context *other = cctx_create(CCTX_FLAGS_VULKAN);
    ASSERT_NE(other, nullptr);
    cmar_event *event = cmar_user_event_create(other);
    ASSERT_NE(event, nullptr);
    VkInstance instance = create_instance();
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(create_device(physical_device(instance), nullptr, &device), VK_SUCCESS);
    cmar_event *previous = nullptr;
    cmar_event_retain(event);
    vkp_jit_id_release(meta_of(device), vkp_jit_id_acquire(meta_of(device), &previous, 0), event);
    EXPECT_EQ(event->ref.count, 2u);
    vkDestroyDevice(device, nullptr);
    // Only the test's reference remains: destroying the device dropped the one the slot had taken
    // over.
    EXPECT_EQ(event->ref.count, 1u);
    cmar_event_release(event);
    cctx_release(other);
    vkDestroyInstance(instance, nullptr);
}

TEST_F(vk_device_test, releasing_an_id_not_held_changes_nothing)
{
    vkp_meta_device_state *meta = meta_of(device);
    cmar_event *event = cmar_user_event_create(meta->ctx);
    ASSERT_NE(event, nullptr);
    cmar_event *previous = nullptr;
    ASSERT_EQ(vkp_jit_id_acquire(meta, &previous, 0), 1u);
    // A byte snapshot for comparison only. It shares the original's resources, so it must never be
    // passed to term.
    const vkp_meta_device_state before = *meta;
    // In turn: the "no id" value, a valid id nobody holds, the first number past the last id 8,
    // and the largest 32-bit value.
    for (uint32_t id : { 0u, 2u, 9u, 0xFFFFFFFFu }) {
        cmar_event_retain(event);
        vkp_jit_id_release(meta, id, event);
        // The reference is consumed even when the id is refused, so a caller must not release it
        // again.
        EXPECT_EQ(event->ref.count, 1u) << id; /* nothing keeps it */
        EXPECT_EQ(memcmp(meta->jit_slots, before.jit_slots, sizeof(before.jit_slots)), 0) << id;
        EXPECT_EQ(memcmp(meta->jit_rotation, before.jit_rotation, 2), 0) << id;
    }
    vkp_jit_id_release(meta, 1, nullptr);
    cmar_event_release(event);
}

/* ---- Shared-memory size encoding ------------------------------------------------- */

struct encode_case {
    // A size is encoded as (2m + 1) << (s - 1), that is 1, 3, 5 or 7 times a power of two; size 0
    // has m = s = 0.
    uint32_t size, rounded, m, s;
};
// Worked example: 100 lies above 96 = 3 << 5, so it goes up to 7 << 4 = 112, giving m = 3 and s =
// 5. From 120 the next step is 1 << 7 = 128, with m = 0 and s = 8.
static const encode_case encode_cases[] = {
    { 0, 0, 0, 0 },
    { 1, 2, 0, 2 },            /* below 4: the next power of two */
    { 2, 4, 0, 3 },
    { 3, 4, 0, 3 },
    { 64, 64, 0, 7 },
    { 65, 80, 2, 5 },
    { 90, 96, 1, 6 },
    { 100, 112, 3, 5 },
    { 120, 128, 0, 8 },
    { 0x70000000, 0x70000000, 3, 29 },
    { 0x78000000, 0xC0000000, 1, 31 }, /* 2^31 has no s below 32 */
    { 0x80000000, 0xC0000000, 1, 31 },
    { 0xC0000000, 0xC0000000, 1, 31 },
};

TEST(vk_meta, shared_size_encoding)
{
    for (const encode_case &c : encode_cases) {
        uint32_t rounded = 7, m = 7, s = 7;
        ASSERT_EQ(vkp_encode_shared_size(c.size, &rounded, &m, &s), 0) << c.size;
        EXPECT_EQ(rounded, c.rounded) << c.size;
        EXPECT_EQ(m, c.m) << c.size;
        EXPECT_EQ(s, c.s) << c.size;
        // Size 0 is left out because s = 0 would make the shift count negative.
        if (c.size) {
            EXPECT_EQ(uint64_t(2 * m + 1) << (s - 1), rounded) << c.size;
        }
    }
    // 0xC0000000 is the largest size accepted; one byte more already gives status 1.
    for (uint32_t size : { 0xC0000001u, 0xFFFFFFFFu }) {
        uint32_t rounded = 7, m = 7, s = 7;
        EXPECT_EQ(vkp_encode_shared_size(size, &rounded, &m, &s), 1) << size;
        EXPECT_EQ(rounded + m + s, 21u) << "outputs untouched";
    }
}

/* ---- Services -------------------------------------------------------------------- */

TEST_F(vk_meta_state, queue_words_are_separate_words_or_null)
{
    ASSERT_EQ(init(), 0);
    uint32_t *a = vkp_meta_alloc_queue_word(&state);
    uint32_t *b = vkp_meta_alloc_queue_word(&state);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4, 0u);
    *a = 0x12345678;
    *b = 0;
    // Read after the write to b, so two words that overlapped would show here.
    EXPECT_EQ(*a, 0x12345678u);
    vkp_meta_device_state_term(&state);

    /* A fresh heap must reach the kernel for its first word. */
    ASSERT_EQ(init(), 0);
    // Without this, memory left idle by the first state could serve the new heap, and the forced
    // failure would never be met.
    give_back();
    zuno_sim_fail_request(5, 1, 1000, ENOMEM);
    EXPECT_EQ(vkp_meta_alloc_queue_word(&state), nullptr);
    zuno_sim_reset();
    vkp_meta_device_state_term(&state);
}

TEST_F(vk_meta_state, stack_classes_are_made_once_when_first_needed)
{
    ASSERT_EQ(init(), 0);
    const uint64_t threads = base_get_gpu_props(&ctx()->base)->prop_16;
    // Bit k of the mask asks for class k, so 0x05 makes classes 0 and 2 and leaves the others
    // empty.
    ASSERT_EQ(vkp_meta_stack_classes_prepare(&state, 0x05), 0);
    for (uint32_t k = 0; k < VKP_META_STACK_CLASSES; ++k) {
        if (k == 0 || k == 2) {
            // The size doubles with each class: class 2 takes 1 << 2 = 4 times the bytes of class
            // 0, for every thread of every core in the range.
            EXPECT_EQ(cmem_hmem_get_size(&state.thread_storage[k]),
                      16u * threads * (1u << k) * state.core_range) << k;
            EXPECT_EQ(state.thread_storage[k].gpu_va % 4096, 0u) << k;
        } else {
            EXPECT_EQ(state.thread_storage[k].record, nullptr) << k;
        }
    }
    const cmem_hmem_handle kept = state.thread_storage[2];
    const uint64_t requests = zuno_sim_request_count(5);
    ASSERT_EQ(vkp_meta_stack_classes_prepare(&state, 0x04), 0);
    // Class 2 already exists, so asking again makes no request, and the handle must stay the same
    // byte for byte.
    EXPECT_EQ(zuno_sim_request_count(5), requests);
    EXPECT_EQ(memcmp(&state.thread_storage[2], &kept, sizeof(kept)), 0);

    /* A failed allocation reports its status and leaves the class empty;
     * the mutex is free again for the next reservation. */
    give_back();
    zuno_sim_fail_request(5, 1, 1000, ENOMEM);
    EXPECT_EQ(vkp_meta_stack_classes_prepare(&state, 0x80), 1);
    zuno_sim_reset();
    EXPECT_EQ(state.thread_storage[7].record, nullptr);
    // The same class can be asked for again after a failure. This call would hang if the failed
    // one had kept the mutex.
    EXPECT_EQ(vkp_meta_stack_classes_prepare(&state, 0x80), 0);
    EXPECT_NE(state.thread_storage[7].record, nullptr);
    vkp_meta_device_state_term(&state);
}

// Needs no device: the hook works on just the semaphore it is given, taking the count from 1 to 2.
TEST(vk_meta, post_semaphore_hook_posts_its_argument)
{
    sem_t s;
    ASSERT_EQ(sem_init(&s, 0, 1), 0);
    vkp_meta_post_semaphore(&s);
    EXPECT_EQ(semaphore_value(&s), 2);
    sem_destroy(&s);
}
