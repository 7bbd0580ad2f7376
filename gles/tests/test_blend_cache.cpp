/* The blend-shader cache of the common context: sharing between states,
 * the compare masks and significant constants, hash collisions, in-place
 * recycling past 128 entries, failures at every stage of a build leaving
 * the state as it was, and two threads building one key. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "gles/zuno_gles.h"
#include "gles_test_util.h"

namespace {

/* What the test generator hands back. */
enum class generated { container, nothing, garbage, no_code };
std::atomic<generated> generator_mode{ generated::container };
std::atomic<uint32_t> generator_calls{ 0 };
std::vector<uint8_t> container_bytes;

void *test_generator(const blend_key *key, uint32_t *size, uint32_t revision, void *(*alloc)(uint32_t),
                     void (*free_fn)(void *))
{
    (void)key;
    (void)revision;
    (void)free_fn;
    generator_calls++;
    *size = 0;
    switch (generator_mode.load()) {
    case generated::nothing: return nullptr;
    case generated::garbage: {
        void *buffer = alloc(16);
        memset(buffer, 0xA5, 16);
        *size = 16;
        return buffer;
    }
    case generated::no_code: {
        qcf2fx::arena a;
        const std::vector<uint8_t> bytes = qcf2fx::write(qcf2fx::smallest_blend(a));
        void *buffer = alloc((uint32_t)bytes.size());
        memcpy(buffer, bytes.data(), bytes.size());
        *size = (uint32_t)bytes.size();
        return buffer;
    }
    case generated::container: break;
    }
    void *buffer = alloc((uint32_t)container_bytes.size());
    memcpy(buffer, container_bytes.data(), container_bytes.size());
    *size = (uint32_t)container_bytes.size();
    return buffer;
}

class blend_cache_test : public gles_cctx_test {
protected:
    void SetUp() override
    {
        gles_cctx_test::SetUp();
        qcf2fx::arena a;
        cmpbe_chunk_QCF2 *root = qcf2fx::blend(a, {});
        root->cble->ebin.fsha.nof_reg = 40;
        root->cble->ebin.fsha.tls_size = 0x30;
        root->cble->ebin.fsha.offset = 0x8;
        container_bytes = qcf2fx::write(root);
        ASSERT_FALSE(container_bytes.empty());
        generator_mode = generated::container;
        generator_calls = 0;
        cblend_set_generator(cctx, test_generator);
    }

    /* A state that needs a blend shader: GL_MIN on RGBA8. */
    void init_state(render_state *s, uint32_t variation = 0)
    {
        render_state_init(s, cctx);
        const cobj_pixel_format w = gles_format_get_hw_format(2, 0);
        render_state_set_target_format(s, &w, 0, 0);
        render_state_set_target_index(s, 0, 1);
        render_state_set_blend_enabled(s, 1);
        render_state_set_rgb_equation(s, 3);
        render_state_set_alpha_equation(s, 3);
        /* Distinct keys through the constants (significant with a
         * constant-colour factor). */
        render_state_set_rgb_factors(s, 2, 6, 1, 0);
        render_state_set_blend_constant(s, (float)variation / 4096.0f, 0.5f, 0.25f, 1.0f);
    }
    int fetch(render_state *s, render_state_descriptor *d = nullptr)
    {
        render_state_descriptor local = {};
        return render_state_get_descriptor(s, d ? d : &local);
    }
    const render_state_blend_entry *entry(const render_state *s) { return render_state_get_blend_entry(s); }
};

TEST_F(blend_cache_test, equal_keys_share_one_entry_and_upload)
{
    render_state a, b;
    init_state(&a);
    init_state(&b);
    const uint64_t before = zuno_sim_get_mem_stats().live_allocations;
    render_state_descriptor d = {};
    ASSERT_EQ(fetch(&a, &d), 0);
    EXPECT_EQ(d.changed, 1);
    EXPECT_EQ(d.blend_shader, a.blend_shader);
    ASSERT_NE(entry(&a), nullptr);
    const uint64_t after_first = zuno_sim_get_mem_stats().live_allocations;
    ASSERT_EQ(fetch(&b), 0);
    EXPECT_EQ(entry(&a), entry(&b));
    EXPECT_EQ(generator_calls.load(), 1u);
    EXPECT_EQ(cblend_entry_count(cctx), 1u);
    EXPECT_LE(after_first - before, 1u);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, after_first);
    EXPECT_EQ(entry(&a)->ref.count, 3u); /* the cache and two states */
    EXPECT_EQ(entry(&a)->gpu_address % 128, 0u);
    EXPECT_NE(entry(&a)->gpu_address, 0u);

    /* The code is what the container held; the descriptor points at it. */
    std::vector<uint8_t> code(container_bytes.size());
    const std::vector<uint8_t> want = qcf2fx::placeholder_code();
    std::vector<uint8_t> got(want.size());
    ASSERT_EQ(zuno_sim_gpu_read(entry(&a)->gpu_address, got.data(), got.size()), 0);
    EXPECT_EQ(got, want);
    uint32_t first, second;
    render_state_get_descriptor_pair(&a, &first, &second);
    EXPECT_EQ(first, 0x30u);
    EXPECT_EQ(second, 0x8u);
    render_state_set_target_word(&a, 0x1237);
    ASSERT_EQ(fetch(&a), 0);
    uint8_t bytes[16];
    render_state_pack_blend_words(&a, 1, bytes);
    uint32_t w[4];
    memcpy(w, bytes, 16);
    EXPECT_EQ(w[0] & 0x201u, 0x201u); /* enabled, reads the destination (MIN) */
    EXPECT_EQ(w[2], 0x1230u);
    EXPECT_EQ(w[3], (uint32_t)entry(&a)->gpu_address);
    uint8_t scan[4];
    render_state *states[1] = { &a };
    render_state_scan_alpha_shortcuts(1, states, scan);
    EXPECT_EQ(scan[3], 40);
    blend_key key;
    ASSERT_EQ(render_state_get_blend_shader_key(&a, &key), 1);
    EXPECT_EQ(key.blend_word & 0x3Fu, 0u); /* output type of RGBA8 */
    EXPECT_EQ(key.constants[1], 0.5f);

    render_state_term(&a);
    render_state_term(&b);
}

TEST_F(blend_cache_test, masks_and_significant_constants)
{
    struct mask_case {
        uint32_t blend_word_a, blend_word_b;
        float alpha_a, alpha_b;
        bool same;
    };
    /* Blend word bit 6 enables; bits 8-12 equation; 14-16 colour source. */
    const mask_case cases[] = {
        { 0x00000000, 0x3FFF3F00, 0, 0, true },    /* blending off: only type and enable */
        { 0x00000040, 0x00000041, 0, 0, false },   /* ... and the type counts */
        { 0x00000540, 0xFFFFE540, 0, 0, true },    /* advanced: factors ignored */
        { 0x00000440, 0x00004440, 0, 0, false },   /* MAX: factors count */
        { 0x00000440, 0x00000440, 0.5f, 0.25f, true },  /* no constant factor */
        { 0x00018440, 0x00018440, 0.5f, 0.25f, false }, /* constant alpha (hardware 6) */
    };
    for (const mask_case &c : cases) {
        blend_key a = {}, b = {};
        a.blend_word = c.blend_word_a;
        b.blend_word = c.blend_word_b;
        a.constants[3] = c.alpha_a;
        b.constants[3] = c.alpha_b;
        cblend_key_finish(&a);
        cblend_key_finish(&b);
        EXPECT_EQ(cblend_key_matches(&a, &b) != 0, c.same) << std::hex << c.blend_word_a << " " << c.blend_word_b;
        if (c.same) {
            EXPECT_EQ(a.hash, b.hash);
        }
    }
    /* The logic op code counts only while the logic op is on. */
    blend_key a = {}, b = {};
    a.flags_word = 3u << 1;
    b.flags_word = 5u << 1;
    cblend_key_finish(&a);
    cblend_key_finish(&b);
    EXPECT_TRUE(cblend_key_matches(&a, &b));
    a.flags_word |= 1;
    b.flags_word |= 1;
    cblend_key_finish(&a);
    EXPECT_FALSE(cblend_key_matches(&a, &b));
}

TEST_F(blend_cache_test, insignificant_constant_change_keeps_the_shader)
{
    render_state s;
    init_state(&s);
    render_state_set_rgb_factors(&s, 1, 0, 1, 0); /* no constant factor */
    ASSERT_EQ(fetch(&s), 0);
    const render_state_blend_entry *first = entry(&s);
    render_state_set_blend_constant(&s, 0.9f, 0.9f, 0.9f, 0.9f);
    EXPECT_EQ(s.dirty, 1);
    ASSERT_EQ(fetch(&s), 0);
    EXPECT_EQ(entry(&s), first);
    EXPECT_EQ(generator_calls.load(), 1u);
    EXPECT_EQ(s.retired[0], nullptr); /* nothing was replaced */
    render_state_term(&s);
}

TEST_F(blend_cache_test, collision_keeps_the_older_entry_alive)
{
    render_state a, b;
    init_state(&a, 1);
    init_state(&b, 2);
    ASSERT_EQ(fetch(&a), 0);
    /* Force b's key to a's hash: plant a's entry under b's hash. */
    blend_key key;
    render_state_update_conversion(&b);
    render_state_build_blend_key(&b, &key);
    render_state_finish_blend_key(&b, &key);
    cblend_key_finish(&key);
    cblend_cache *cache = &cctx->gles.blend_cache;
    render_state_blend_entry *older = const_cast<render_state_blend_entry *>(entry(&a));
    cutils_ptrdict_insert(&cache->table, (uintptr_t)key.hash, older);
    ASSERT_EQ(fetch(&b), 0);
    EXPECT_NE(entry(&b), older);
    EXPECT_EQ(cblend_entry_count(cctx), 2u);
    /* The older entry lives on for a, and a fresh state of a's key finds
     * it under its own hash. */
    EXPECT_EQ(older->ref.count, 2u);
    render_state c;
    init_state(&c, 1);
    ASSERT_EQ(fetch(&c), 0);
    EXPECT_EQ(entry(&c), older);
    render_state_term(&a);
    render_state_term(&b);
    render_state_term(&c);
}

TEST_F(blend_cache_test, recycles_only_unreferenced_entries_past_128)
{
    render_state held;
    init_state(&held, 1000);
    ASSERT_EQ(fetch(&held), 0); /* the oldest entry, still in use */
    const render_state_blend_entry *held_entry = entry(&held);
    render_state s;
    init_state(&s, 0);
    for (uint32_t i = 0; i < 160; ++i) {
        render_state_set_blend_constant(&s, (float)i / 4096.0f, 0.5f, 0.25f, 1.0f);
        ASSERT_EQ(fetch(&s), 0) << i;
    }
    /* The oldest entry is in use, so nothing was recycled: the cache grew. */
    EXPECT_EQ(cblend_entry_count(cctx), 161u);
    EXPECT_EQ(held_entry->ref.count, 2u);
    render_state again;
    init_state(&again, 1000);
    uint32_t calls = generator_calls.load();
    ASSERT_EQ(fetch(&again), 0);
    EXPECT_EQ(generator_calls.load(), calls);
    EXPECT_EQ(entry(&again), held_entry);
    render_state_term(&again);

    /* Once nobody holds the oldest ones, new shaders take their place; the
     * 24 retired shaders of the ring are held and survive. */
    render_state_term(&held);
    for (uint32_t i = 160; i < 200; ++i) {
        render_state_set_blend_constant(&s, (float)i / 4096.0f, 0.5f, 0.25f, 1.0f);
        ASSERT_EQ(fetch(&s), 0) << i;
    }
    EXPECT_EQ(cblend_entry_count(cctx), 161u);
    calls = generator_calls.load();
    for (uint32_t i = 199 - 24; i < 200; ++i) {
        render_state_set_blend_constant(&s, (float)i / 4096.0f, 0.5f, 0.25f, 1.0f);
        ASSERT_EQ(fetch(&s), 0) << i;
    }
    EXPECT_EQ(generator_calls.load(), calls);
    render_state_term(&s);
}

/* Switching back to a shader the state replaced recently moves the ring's
 * reference to the state (no count changes, the replaced one goes to the
 * ring's newest slot), and that use keeps the entry from being recycled
 * before entries nobody used since. */
TEST_F(blend_cache_test, a_shader_taken_back_from_the_ring_counts_as_used)
{
    auto set_variation = [](render_state *s, uint32_t v) {
        render_state_set_blend_constant(s, (float)v / 4096.0f, 0.5f, 0.25f, 1.0f);
    };
    render_state t;
    init_state(&t, 3000);
    ASSERT_EQ(fetch(&t), 0);
    const render_state_blend_entry *x = entry(&t);
    set_variation(&t, 3001);
    ASSERT_EQ(fetch(&t), 0);
    const render_state_blend_entry *y = entry(&t);
    ASSERT_NE(x, y);
    set_variation(&t, 3000);
    ASSERT_EQ(fetch(&t), 0);
    EXPECT_EQ(entry(&t), x);
    EXPECT_EQ(generator_calls.load(), 2u);
    EXPECT_EQ(x->ref.count, 2u); /* the cache and the state */
    EXPECT_EQ(y->ref.count, 2u); /* the cache and the ring */
    EXPECT_EQ(t.retired[(t.retired_next + RENDER_STATE_RETIRED_SHADERS - 1) % RENDER_STATE_RETIRED_SHADERS],
              &y->ref);
    uint32_t in_ring = 0;
    for (cutils_refcount *r : t.retired)
        in_ring += r != nullptr;
    EXPECT_EQ(in_ring, 1u);
    render_state_term(&t);
    EXPECT_EQ(x->ref.count, 1u);
    EXPECT_EQ(y->ref.count, 1u);

    /* x is the oldest entry but was used after y: the first recycling
     * takes y. */
    render_state s;
    init_state(&s, 0);
    for (uint32_t i = 0; i < 127; ++i) {
        set_variation(&s, i);
        ASSERT_EQ(fetch(&s), 0) << i;
    }
    EXPECT_EQ(cblend_entry_count(cctx), 128u);
    const uint32_t calls = generator_calls.load();
    render_state again;
    init_state(&again, 3000);
    ASSERT_EQ(fetch(&again), 0);
    EXPECT_EQ(generator_calls.load(), calls);
    EXPECT_EQ(entry(&again), x);
    set_variation(&again, 3001);
    ASSERT_EQ(fetch(&again), 0);
    EXPECT_EQ(generator_calls.load(), calls + 1) << "the unused entry was recycled";
    render_state_term(&again);
    render_state_term(&s);
}

TEST_F(blend_cache_test, failures_leave_the_state_dirty_with_its_old_shader)
{
    render_state s;
    init_state(&s, 1);
    ASSERT_EQ(fetch(&s), 0);
    const render_state_blend_entry *old = entry(&s);
    render_state_set_blend_constant(&s, 7.0f / 4096.0f, 0.5f, 0.25f, 1.0f);

    struct failure {
        generated mode;
        int result;
    };
    const failure failures[] = { { generated::nothing, 3 }, { generated::garbage, 3 }, { generated::no_code, 3 } };
    for (const failure &f : failures) {
        generator_mode = f.mode;
        EXPECT_EQ(fetch(&s), f.result) << (int)f.mode;
        EXPECT_EQ(s.dirty, 1);
        EXPECT_EQ(entry(&s), old);
        EXPECT_EQ(cblend_entry_count(cctx), 1u);
    }
    /* No GPU memory for the code: fill the code heap under a budget that
     * lets it grow no further. */
    generator_mode = generated::container;
    zuno_sim_set_memory_budget(zuno_sim_get_mem_stats().committed_pages);
    std::vector<cmem_hmem_handle> filler;
    for (uint32_t i = 0; i < 100000; ++i) {
        cmem_hmem_handle h = {};
        if (cmem_hmem_alloc(&cctx->gles.blend_cache.code_heap, &h, 128, 7) != 0)
            break;
        filler.push_back(h);
    }
    EXPECT_NE(fetch(&s), 0);
    EXPECT_EQ(s.dirty, 1);
    EXPECT_EQ(entry(&s), old);
    for (cmem_hmem_handle &h : filler)
        cmem_hmem_free(&h);
    zuno_sim_default_memory_budget();
    /* The next validation tries again and succeeds. */
    ASSERT_EQ(fetch(&s), 0);
    EXPECT_NE(entry(&s), old);
    EXPECT_EQ(s.dirty, 0);
    render_state_term(&s);
}

TEST_F(blend_cache_test, two_threads_building_one_key_end_with_one_entry)
{
    for (int round = 0; round < 8; ++round) {
        render_state states[2];
        init_state(&states[0], (uint32_t)round);
        init_state(&states[1], (uint32_t)round);
        std::atomic<int> go{ 0 };
        std::thread other([&] {
            while (!go.load()) {
            }
            EXPECT_EQ(fetch(&states[1]), 0);
        });
        go = 1;
        EXPECT_EQ(fetch(&states[0]), 0);
        other.join();
        EXPECT_EQ(entry(&states[0]), entry(&states[1]));
        EXPECT_EQ(cblend_entry_count(cctx), (uint32_t)round + 1);
        render_state_term(&states[0]);
        render_state_term(&states[1]);
    }
}

TEST_F(blend_cache_test, vulkan_only_context_has_a_cache)
{
    cctx_context *vulkan = cctx_create(4);
    ASSERT_NE(vulkan, nullptr);
    cblend_set_generator(vulkan, test_generator);
    render_state s;
    init_state(&s);
    s.owner = vulkan;
    ASSERT_EQ(fetch(&s), 0);
    EXPECT_NE(entry(&s), nullptr);
    render_state_term(&s);
    cctx_release(vulkan);
}

} // namespace
