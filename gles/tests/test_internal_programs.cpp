/* The internal programs by kind: one build per common context however many
 * contexts ask at once, one instance per context, the mipmap kinds' sources
 * and their "params" uniform, refusals that keep nothing and let the next
 * request build, and nothing left behind by a context's teardown. */
#include <string.h>

#include <thread>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_internal_programs.h"
#include "gles_test_util.h"

namespace {

class internal_program_test : public gles_cctx_test {
protected:
    uint32_t builds() const { return __atomic_load_n(&cctx->frame.program_cache.builds, __ATOMIC_RELAXED); }
    bool stored(uint32_t kind)
    {
        void *found = nullptr;
        return cutils_ptrdict_lookup(&cctx->frame.program_cache.programs, CFRAME_PROGRAM_KEY_FOREIGN | kind, &found) ==
               0;
    }
};

TEST_F(internal_program_test, contexts_asking_at_once_share_one_build_and_get_their_own_instances)
{
    gles_context *a = create(3, 2), *b = create(3, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const uint32_t before = builds();
    link_program_instance *got[2] = {};
    std::thread ta([&] { got[0] = gles_internal_program_get(a, 10); });
    std::thread tb([&] { got[1] = gles_internal_program_get(b, 10); });
    ta.join();
    tb.join();
    ASSERT_NE(got[0], nullptr);
    ASSERT_NE(got[1], nullptr);
    EXPECT_EQ(builds(), before + 1);
    EXPECT_NE(got[0], got[1]);
    EXPECT_EQ(got[0]->program, got[1]->program);
    /* A repeated request is the context's own instance, and builds nothing. */
    EXPECT_EQ(gles_internal_program_get(a, 10), got[0]);
    EXPECT_EQ(builds(), before + 1);
    EXPECT_EQ(gles_test_recorded(*a), no_error);
    EXPECT_EQ(gles_test_recorded(*b), no_error);
    gles_context_delete(b);
    gles_context_delete(a);
}

/* Every mipmap kind links; the odd-size kinds read "params", the others
 * have none. */
TEST_F(internal_program_test, mipmap_kinds_link_with_params_where_a_size_is_odd)
{
    gles_context *ctx = create(3, 2);
    ASSERT_NE(ctx, nullptr);
    for (uint32_t kind = GLES_INTERNAL_KIND_MIPMAP_FIRST; kind <= GLES_INTERNAL_KIND_MIPMAP_LAST; ++kind) {
        SCOPED_TRACE(kind);
        link_program_instance *instance = gles_internal_program_get(ctx, kind);
        ASSERT_NE(instance, nullptr);
        const bool odd = (kind - 6) % 8 >= 2;
        const link_location_entry *entry = nullptr;
        EXPECT_EQ(link_program_get_uniform_location(instance->program, "params", &entry), odd ? 1 : 0);
        EXPECT_EQ(entry != nullptr, odd);
        EXPECT_EQ(link_program_get_uniform_location(instance->program, "source", &entry), 1);
    }
    EXPECT_EQ(gles_test_recorded(*ctx), no_error);
    gles_context_delete(ctx);
}

/* The image copy's program reads the region and both offsets, and binds
 * its two images as units 0 and 1. */
TEST_F(internal_program_test, the_image_copy_links_with_its_uniforms_and_two_units)
{
    gles_context *ctx = create(3, 2);
    ASSERT_NE(ctx, nullptr);
    link_program_instance *instance = gles_internal_program_get(ctx, 1);
    ASSERT_NE(instance, nullptr);
    for (const char *name : { "bounds", "src", "dst" }) {
        const link_location_entry *entry = nullptr;
        EXPECT_EQ(link_program_get_uniform_location(instance->program, name, &entry), 1) << name;
    }
    ASSERT_NE(instance->stages[LINK_SLOT_COMPUTE], nullptr);
    EXPECT_EQ(instance->stages[LINK_SLOT_COMPUTE]->layout.attribute_count, 2u);
    EXPECT_EQ(gles_test_recorded(*ctx), no_error);
    gles_context_delete(ctx);
}

TEST_F(internal_program_test, refusals_record_out_of_memory_keep_nothing_and_retry)
{
    gles_context *ctx = create(3, 2);
    ASSERT_NE(ctx, nullptr);
    /* Kinds without a program yet, and past the table, build nothing. */
    const uint32_t before = builds();
    for (uint32_t kind : { 4u, 5u, 22u, 54u, 55u, 0xFFFFFFFFu }) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(gles_internal_program_get(ctx, kind), nullptr);
        EXPECT_EQ(gles_test_recorded(*ctx), err(GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY));
        gles_get_error(ctx);
    }
    EXPECT_EQ(builds(), before);
    /* A build that fails (no compiler) is not kept: the next request
     * builds again. */
    const uint32_t flags = cctx->flags;
    cctx->flags &= ~1u;
    EXPECT_EQ(gles_internal_program_get(ctx, 6), nullptr);
    EXPECT_EQ(gles_test_recorded(*ctx), err(GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY));
    gles_get_error(ctx);
    EXPECT_FALSE(stored(6));
    cctx->flags = flags;
    EXPECT_NE(gles_internal_program_get(ctx, 6), nullptr);
    EXPECT_TRUE(stored(6));
    EXPECT_EQ(builds(), before + 2);
    EXPECT_EQ(gles_test_recorded(*ctx), no_error);
    gles_context_delete(ctx);
}

TEST_F(internal_program_test, a_context_teardown_leaves_no_instance_behind)
{
    gles_context *warm = create(3, 2);
    ASSERT_NE(warm, nullptr);
    for (uint32_t kind = GLES_INTERNAL_KIND_MIPMAP_FIRST; kind <= GLES_INTERNAL_KIND_MIPMAP_LAST; ++kind)
        ASSERT_NE(gles_internal_program_get(warm, kind), nullptr);
    const uint32_t common = gles_test_live_blocks(heap()), frame = gles_test_live_blocks(&cctx->frame.heap);
    for (uint32_t api : { 1u, 3u }) {
        SCOPED_TRACE(api);
        gles_context *ctx = create(api, api == 1 ? 1 : 2);
        ASSERT_NE(ctx, nullptr);
        const uint32_t own = gles_test_live_blocks(heap());
        for (uint32_t kind = GLES_INTERNAL_KIND_MIPMAP_FIRST; kind <= GLES_INTERNAL_KIND_MIPMAP_LAST; ++kind)
            ASSERT_NE(gles_internal_program_get(ctx, kind), nullptr);
        EXPECT_GT(gles_test_live_blocks(heap()) + gles_test_live_blocks(&cctx->frame.heap), own + frame);
        gles_context_delete(ctx);
        EXPECT_EQ(gles_test_live_blocks(heap()), common);
        EXPECT_EQ(gles_test_live_blocks(&cctx->frame.heap), frame);
    }
    gles_context_delete(warm);
}

TEST_F(internal_program_test, programs_build_from_counted_strings)
{
    const char *const parts[] = { "#version 310 es\nprecision mediump float;\nout vec4 c;\n",
                                  "void main() { c = vec4(1.0); }\nTRAILING GARBAGE" };
    const int32_t lengths[] = { -1, 31 };
    link_program_instance *instance = gles_program_build_from_source(cctx, parts, lengths, 2, LINK_SHADER_FRAGMENT);
    ASSERT_NE(instance, nullptr);
    link_program_instance_release(instance);
    /* The whole second string does not compile. */
    EXPECT_EQ(gles_program_build_from_source(cctx, parts, nullptr, 2, LINK_SHADER_FRAGMENT), nullptr);
    EXPECT_EQ(gles_program_build_from_source(cctx, parts, nullptr, 0, LINK_SHADER_FRAGMENT), nullptr);
}

} // namespace
