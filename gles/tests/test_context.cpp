/* GLES contexts: the step tables and their unwinding, share groups, the
 * default textures, the OPENGLES row of the common context, the state step,
 * the context's services, and creation from several threads. */
#include <array>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gles_test_util.h"
#include "surface/include/zuno_cobj_surface.h"

namespace {

/* What the recording tables saw: "i3"/"t3" init and term of context row 3,
 * "s2"/"u2" init and term of share step 2. */
std::vector<std::string> trace;
// Minus one matches no row, because N is never negative, so the real steps run until a test picks
// a row to fail. fail_share works the same way for the share steps.
int fail_row = -1;
int fail_share = -1;

// For example, "i" with 9 gives "i9", the form the expected traces are written in.
std::string step_name(const char *kind, size_t n)
{
    return kind + std::to_string(n);
}

// The entry is recorded before the outcome is decided, so a failing row still leaves its "i" in
// the trace. The chosen row returns 2 without calling the real init, so it has acquired nothing
// that would need undoing. The real step is reached through gles_context_steps, not through the
// glesp_context_steps pointer that SetUp redirects here, which would call back into the recorder.
template <size_t N> int record_init(gles_context *ctx)
{
    trace.push_back(step_name("i", N));
    return (int)N == fail_row ? 2 : gles_context_steps[N].init(ctx);
}

// Records first and then runs the real term, so what the real init acquired is still given back
// while the table is replaced.
template <size_t N> void record_term(gles_context *ctx)
{
    trace.push_back(step_name("t", N));
    gles_context_steps[N].term(ctx);
}

// Same scheme as record_init for the steps that build a share group: a failing step is recorded,
// returns 2 and does no work.
template <size_t N> int record_share_init(gles_context *ctx, gles_share_group *group)
{
    trace.push_back(step_name("s", N));
    return (int)N == fail_share ? 2 : gles_share_steps[N].init(ctx, group);
}

template <size_t N> void record_share_term(gles_share_group *group)
{
    trace.push_back(step_name("u", N));
    gles_share_steps[N].term(group);
}

// A step function is not told its row number, so each row gets its own instantiation with N fixed
// at compile time. The api_mask is copied from the real table, which keeps the rows each API skips
// the same under recording.
template <size_t... N>
std::array<glesp_context_step, sizeof...(N)> context_table(std::index_sequence<N...>)
{
    return { { { record_init<N>, record_term<N>, gles_context_steps[N].api_mask }... } };
}

template <size_t... N> std::array<glesp_share_step, sizeof...(N)> share_table(std::index_sequence<N...>)
{
    return { { { record_share_init<N>, record_share_term<N> }... } };
}

// The expected trace of the first count share steps: 3 gives s0, s1, s2.
std::vector<std::string> share_inits(size_t count)
{
    std::vector<std::string> out;
    for (size_t n = 0; n < count; ++n)
        out.push_back(step_name("s", n));
    return out;
}

// Share steps are undone in ascending order, the same order as their inits and unlike the context
// rows: 3 gives u0, u1, u2. Reversing this list would break the expectations built on it.
std::vector<std::string> share_terms(size_t count)
{
    std::vector<std::string> out;
    for (size_t n = 0; n < count; ++n)
        out.push_back(step_name("u", n));
    return out;
}

// Takes the left side by value so that a chain such as inits + rows + terms appends to one
// temporary and leaves the operands unchanged.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Bit api_kind of the row's mask tells whether that API runs the row. It reads the real table, so
// the expectations follow the masks rather than a second list kept by hand.
bool row_runs(uint32_t api_kind, size_t row)
{
    return (gles_context_steps[row].api_mask & (1u << api_kind)) != 0;
}

/* Creation and deletion through tables that record every step. */
class gles_context_steps_test : public gles_cctx_test {
protected:
    // After SetUp, glesp_context_steps points into this array, and deletion reads the table as
    // well as creation. Contexts made by a test must therefore be deleted while the fixture is
    // alive.
    std::array<glesp_context_step, GLES_CONTEXT_STEP_COUNT> rows =
        context_table(std::make_index_sequence<GLES_CONTEXT_STEP_COUNT>());
    std::array<glesp_share_step, GLES_SHARE_STEP_COUNT> shares =
        share_table(std::make_index_sequence<GLES_SHARE_STEP_COUNT>());

    void SetUp() override
    {
        gles_cctx_test::SetUp();
        // These are namespace globals that keep their values from test to test. A failure index
        // left by an earlier test would make the warm-up context below fail, so they are reset
        // before the first create.
        trace.clear();
        fail_row = -1;
        fail_share = -1;
        glesp_context_steps = rows.data();
        glesp_share_steps = shares.data();
        /* The first context makes what the common context keeps for all:
         * the default textures and the copy executor. */
        gles_context_delete(create(3));
        // Drops the warm-up context's own steps, so a test sees just what it causes itself.
        trace.clear();
    }
};

// Rows 4, 5 and 7 are absent because their masks leave out ES 1.x. "i9" appears without a "t9": a
// row that fails is not terminated, only the rows completed before it. The share steps enclose the
// rows, since the group is built before row 0 and its only reference is dropped after the last
// term.
TEST_F(gles_context_steps_test, an_es11_context_failing_row_9_unwinds_rows_8_6_3_2_1_0)
{
    fail_row = 9;
    EXPECT_EQ(create(1, 1), nullptr);
    const std::vector<std::string> rows = { "i0", "i1", "i2", "i3", "i6", "i8", "i9",
                                            "t8", "t6", "t3", "t2", "t1", "t0" };
    EXPECT_EQ(trace, share_inits(6) + rows + share_terms(6));
}

TEST_F(gles_context_steps_test, each_api_runs_its_rows_and_deletion_undoes_them_newest_first)
{
    for (uint32_t major : { 1u, 3u }) {
        SCOPED_TRACE(major);
        trace.clear();
        gles_context *ctx = create(major);
        ASSERT_NE(ctx, nullptr);
        // Read before the deletion, after which ctx may no longer be used.
        uint32_t kind = ctx->api_kind;
        gles_context_delete(ctx);
        std::vector<std::string> inits, terms;
        for (size_t row = 0; row < GLES_CONTEXT_STEP_COUNT; ++row) {
            if (!row_runs(kind, row))
                continue;
            inits.push_back(step_name("i", row));
            // Inserting at the front reverses the order: rows 0, 1, 2 give t2, t1, t0.
            terms.insert(terms.begin(), step_name("t", row));
        }
        EXPECT_EQ(trace, share_inits(6) + inits + terms + share_terms(6));
    }
    /* ES 1.x never runs rows 4, 5, 7 and 10; ES 2.0+ never row 11. */
    for (size_t row : { 4, 5, 7, 10 })
        EXPECT_FALSE(row_runs(GLES_API_ES1, row)) << row;
    EXPECT_FALSE(row_runs(GLES_API_ES2, 11));
    // A row that neither API runs would be dead weight in the table and would slip through the
    // trace checks above unnoticed.
    for (size_t row = 0; row < GLES_CONTEXT_STEP_COUNT; ++row)
        EXPECT_TRUE(row_runs(GLES_API_ES1, row) || row_runs(GLES_API_ES2, row)) << row;
}

// Fails each row in turn for both API kinds and compares the trace and the heap's live block count
// with the state before the attempt. The count is steady because SetUp has already created what
// the common context keeps.
TEST_F(gles_context_steps_test, a_failure_at_any_row_leaves_nothing_behind)
{
    for (uint32_t major : { 1u, 3u }) {
        // Derived from the major version because a failed creation leaves no context to ask. Major
        // 3 has the ES2 kind too.
        uint32_t kind = major == 1 ? GLES_API_ES1 : GLES_API_ES2;
        for (size_t row = 0; row < GLES_CONTEXT_STEP_COUNT; ++row) {
            SCOPED_TRACE(testing::Message() << "ES " << major << " row " << row);
            uint32_t blocks = gles_test_live_blocks(heap());
            trace.clear();
            fail_row = (int)row;
            gles_context *ctx = create(major);
            // A row this API skips never reaches its recorder, so the planned failure does not
            // happen and creation must succeed, as with row 4 under ES 1.x.
            if (!row_runs(kind, row)) {
                ASSERT_NE(ctx, nullptr);
                gles_context_delete(ctx);
                continue;
            }
            EXPECT_EQ(ctx, nullptr);
            std::vector<std::string> inits, terms;
            for (size_t r = 0; r <= row; ++r) {
                if (!row_runs(kind, r))
                    continue;
                inits.push_back(step_name("i", r));
                // The failing row gets an init but no term. For ES 1.x failing at row 6 this gives
                // i0 i1 i2 i3 i6, then t3 t2 t1 t0.
                if (r < row)
                    terms.insert(terms.begin(), step_name("t", r));
            }
            EXPECT_EQ(trace, share_inits(6) + inits + terms + share_terms(6));
            EXPECT_EQ(gles_test_live_blocks(heap()), blocks);
        }
    }
}

// With step 2 failing the trace is s0 s1 s2 u0 u1; with step 0 failing it is s0 alone. No "i"
// entry may appear, as the context rows start only once the group is complete.
TEST_F(gles_context_steps_test, a_failed_share_step_ends_only_the_steps_done)
{
    for (size_t step = 0; step < GLES_SHARE_STEP_COUNT; ++step) {
        SCOPED_TRACE(step);
        uint32_t blocks = gles_test_live_blocks(heap());
        trace.clear();
        fail_share = (int)step;
        EXPECT_EQ(create(2), nullptr);
        EXPECT_EQ(trace, share_inits(step + 1) + share_terms(step)) << "no context row runs";
        EXPECT_EQ(gles_test_live_blocks(heap()), blocks);
    }
}

TEST_F(gles_context_steps_test, a_shared_group_lives_until_its_last_context)
{
    gles_context *first = create(3, 0);
    ASSERT_NE(first, nullptr);
    gles_context *second = create(3, 1, first);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->share_group, first->share_group);
    // One reference for each context in the group.
    EXPECT_EQ(second->share_group->ref.count, 2u);

    trace.clear();
    gles_context_delete(first);
    EXPECT_EQ(second->share_group->ref.count, 1u);
    for (const std::string &step : trace)
        EXPECT_NE(step[0], 'u') << "the group must outlive the first context";

    /* The second context still works on the group. */
    gles_test_set_current_context(second);
    // A width of zero is an error in GLES, so getting GL_INVALID_VALUE back shows that calls still
    // reach the second context and that it still records errors.
    glLineWidth(0.0f);
    EXPECT_EQ(glGetError(), (GLenum)GL_INVALID_VALUE);

    trace.clear();
    gles_context_delete(second);
    // The context's own terms come first in the trace, so just the last entries, one for each
    // share step, belong to the group.
    std::vector<std::string> tail(trace.end() - GLES_SHARE_STEP_COUNT, trace.end());
    EXPECT_EQ(tail, share_terms(6));
}

/* ---- Default textures ---- */

TEST_F(gles_cctx_test, default_textures_are_made_once_per_common_context)
{
    gles_context *first = create(2);
    ASSERT_NE(first, nullptr);
    cobj_surface_instance **slots = cctx->gles.default_textures;
    for (uint32_t slot = 0; slot < GLES_DEFAULT_TEXTURES; ++slot)
        ASSERT_NE(slots[slot], nullptr) << slot;
    /* Slots 0, 2, 4, 5 and 6 share the 2D template's instance, 1 and 7
     * the cube map's; 3 and 8 are the 3D and 1D ones. */
    for (uint32_t slot : { 2, 4, 5, 6 })
        EXPECT_EQ(slots[slot], slots[0]) << slot;
    EXPECT_EQ(slots[7], slots[1]);
    EXPECT_NE(slots[1], slots[0]);
    EXPECT_NE(slots[3], slots[0]);
    EXPECT_NE(slots[8], slots[0]);
    EXPECT_NE(slots[8], slots[3]);

    std::vector<cobj_surface_instance *> before(slots, slots + GLES_DEFAULT_TEXTURES);
    // The value counts down with each creation, and the one that brings it to 0 fails. Still
    // reading 1 after the second context proves that nothing was created, even though that context
    // uses the other API.
    glesp_default_texture_fail_at = 1; /* any further creation would fail */
    gles_context *second = create(1, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(glesp_default_texture_fail_at, 1) << "nothing was made again";
    EXPECT_EQ(std::vector<cobj_surface_instance *>(slots, slots + GLES_DEFAULT_TEXTURES), before);
    gles_context_delete(second);
    gles_context_delete(first);
}

TEST_F(gles_cctx_test, a_failed_default_texture_leaves_nothing_and_the_next_context_retries)
{
    /* A first failed attempt makes the surface module's heaps for the
     * textures, which it keeps; count from there. */
    glesp_default_texture_fail_at = 13;
    // Thirteen is the last creation, so this attempt gets through the twelve before it and then
    // unwinds them all.
    ASSERT_EQ(create(2), nullptr);
    uint32_t blocks = gles_test_live_blocks(&cctx->cobj.heap);

    for (int at = 1; at <= 13; ++at) { /* 4 templates, then 9 instances */
        SCOPED_TRACE(at);
        glesp_default_texture_fail_at = at;
        EXPECT_EQ(create(2), nullptr);
        // Zero shows that the countdown ran out, so creation failed at the intended place and not
        // earlier for another reason. At 5, for instance, all four templates exist and the first
        // instance fails.
        EXPECT_EQ(glesp_default_texture_fail_at, 0);
        for (cobj_surface_instance *instance : cctx->gles.default_textures)
            EXPECT_EQ(instance, nullptr);
        EXPECT_EQ(gles_test_live_blocks(&cctx->cobj.heap), blocks);
    }
    // The countdown is spent, so nothing fails now. The null slots left by the failed attempts are
    // what make this context build the textures again.
    gles_context *ctx = create(2);
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(cctx->gles.default_textures[8], nullptr);
    gles_context_delete(ctx);
}

/* ---- The OPENGLES row ---- */

TEST_F(gles_cctx_test, the_four_index_buffer_holds_0_1_2_3_for_every_context)
{
    cmem_mapping mapping;
    ASSERT_EQ(cmem_hmem_map(&cctx->gles.four_index, &mapping), 0);
    // Must come before the read, so that the CPU sees what is in the buffer's memory.
    cmem_mapping_sync_to_cpu(&mapping);
    const uint16_t *indices = static_cast<const uint16_t *>(mapping.cpu);
    EXPECT_EQ(std::vector<uint16_t>(indices, indices + 4), (std::vector<uint16_t>{ 0, 1, 2, 3 }));
    EXPECT_EQ(cctx->gles.four_index.gpu_va % 64, 0u);
    cmem_mapping_unmap(&mapping);

    gles_context *ctx = create(3, 2);
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(ctx->four_index_address, 0u);
    // The context takes the address of the common context's buffer and has no copy of its own.
    EXPECT_EQ(ctx->four_index_address, cctx->gles.four_index.gpu_va);
    gles_context_delete(ctx);
}

/* The OPENGLES row's own steps, recorded; `failing_row_step` fails. */
std::vector<std::string> row_trace;
// Steps count from 0, so a value of 3 lets all three run.
uint32_t failing_row_step = 0;
// Saved before the recording table is installed. The recorders forward through it, since going
// through glesp_cctx_steps would lead back to themselves.
const cctx_step *default_row_steps;

// Here 0 means failure, the opposite of the context and share steps, where a nonzero result does.
template <size_t N> int record_row_init(cctx_context *ctx)
{
    row_trace.push_back(step_name("i", N));
    return N == failing_row_step ? 0 : default_row_steps[N].init(ctx);
}

template <size_t N> void record_row_term(cctx_context *ctx)
{
    row_trace.push_back(step_name("t", N));
    default_row_steps[N].term(ctx);
}

TEST_F(gles_cctx_test, a_failure_at_any_step_of_the_opengles_row_fails_the_common_context_cleanly)
{
    default_row_steps = glesp_cctx_steps;
    // The recording table below has exactly three entries, so a changed step count has to stop the
    // test here.
    ASSERT_EQ(glesp_cctx_step_count, 3u);
    const cctx_step table[3] = { { record_row_init<0>, record_row_term<0> },
                                 { record_row_init<1>, record_row_term<1> },
                                 { record_row_init<2>, record_row_term<2> } };
    glesp_cctx_steps = table;
    // The global itself is the loop variable, which is how the recorders learn which step to fail.
    for (failing_row_step = 0; failing_row_step < 3; ++failing_row_step) {
        SCOPED_TRACE(failing_row_step);
        row_trace.clear();
        EXPECT_EQ(cctx_create_default(), nullptr);
        std::vector<std::string> expected;
        for (size_t n = 0; n <= failing_row_step; ++n)
            expected.push_back(step_name("i", n));
        // Testing before decrementing lets an unsigned index count down to 0 without wrapping: a
        // failure at step 2 expects t1, t0, and one at step 0 expects no terms.
        for (size_t n = failing_row_step; n-- > 0;)
            expected.push_back(step_name("t", n));
        EXPECT_EQ(row_trace, expected);
    }
    failing_row_step = 3;
    row_trace.clear();
    cctx_context *other = cctx_create_default();
    ASSERT_NE(other, nullptr);
    cctx_release(other);
    EXPECT_EQ(row_trace, (std::vector<std::string>{ "i0", "i1", "i2", "t2", "t1", "t0" }));
    // The table is local to this test, so the pointer must not keep referring to it.
    glesp_cctx_steps = default_row_steps;
}

int released_objects;

// Runs when the last reference goes. The refcount is the whole malloc block here, so freeing ref
// frees the object.
void count_release(cutils_refcount *ref)
{
    ++released_objects;
    free(ref);
}

TEST_F(gles_cctx_test, the_opengles_row_releases_what_its_slots_hold)
{
    cctx_context *other = cctx_create_default();
    ASSERT_NE(other, nullptr);
    released_objects = 0;
    // Iterating by reference puts the objects into the real slots. Each starts with one reference,
    // which then belongs to the slot, so releasing the common context must bring both to zero.
    for (cutils_refcount *&slot : other->gles.state_objects) {
        slot = static_cast<cutils_refcount *>(malloc(sizeof(cutils_refcount)));
        cutils_refcount_init(slot, count_release);
    }
    other->gles.state_blocks[1] = cmem_heap_alloc(cmem_cctx_default_heap(other), 64);
    cctx_release(other);
    EXPECT_EQ(released_objects, 2);
}

/* ---- The state step and the context's services ---- */

uint32_t get32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// The debug flag may change nothing but the debug output capability, so both passes share all the
// other expectations.
TEST_F(gles_cctx_test, a_new_context_starts_with_the_initial_state)
{
    for (int debug : { 0, 1 }) {
        gles_context *ctx = create(3, 1, nullptr, debug);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->api_kind, GLES_API_ES2);
        EXPECT_EQ(ctx->minor_version, 1u);
        EXPECT_EQ(ctx->api_ops, glesp_get_es2_api_ops());
        uint32_t expected_caps = GLES_CAP_DITHER | GLES_CAP_HAS_DEPTH | GLES_CAP_HAS_STENCIL |
                                 GLES_CAP_DEPTH_WRITE | GLES_CAP_CULL_BACK | GLES_CAP_BLEND_COHERENT |
                                 (debug ? GLES_CAP_DEBUG_OUTPUT : 0);
        EXPECT_EQ(ctx->capabilities, expected_caps);
        EXPECT_EQ(ctx->effective_writes & 0xFFFF, 0xFFFFu);
        EXPECT_EQ(ctx->attachment_reads, 0xFFFFu);
        EXPECT_EQ(ctx->attachment_usage & 0xFFFF, 0xFFFFu);
        EXPECT_EQ(ctx->pack.alignment, 4u);
        EXPECT_EQ(ctx->unpack.alignment, 4u);
        EXPECT_EQ(ctx->unpack.row_length + ctx->unpack.image_height + ctx->pack.skip_rows, 0u);
        EXPECT_EQ(ctx->line_width, 1.0f);
        // The line width 1.0 in 16.16 fixed point: 1.0 * 65536.
        EXPECT_EQ(ctx->line_width_fixed, 0x10000);
        EXPECT_EQ(ctx->line_width_effective, 1.0f);
        EXPECT_EQ(ctx->sample_mask, 0xFFFFFFFFu); /* ES 2.0+: every sample */
        EXPECT_EQ(ctx->sample_coverage, 1.0f);
        EXPECT_EQ(gles_test_recorded(*ctx), (gles_test_error{ 0, 0 }));

        const uint8_t *t = ctx->render_block.descriptor;
        EXPECT_EQ(t[0x20] | t[0x21] << 8, 0xFFFF);
        EXPECT_EQ(t[0x23], 0x37);
        EXPECT_EQ(t[0x12] | t[0x13] << 8, 0x800);
        EXPECT_EQ(get32(t + 0x28), 0x7FF00u);
        EXPECT_EQ(get32(t + 0x2C), 0x7FF00u);
        EXPECT_EQ(t[0x27], 0x44);
        EXPECT_EQ(t[0x22], 0x10);
        // The draw state and its render block point at each other, so both links have to be set.
        EXPECT_EQ(ctx->draw_state.render, &ctx->render_block);
        EXPECT_EQ(ctx->render_block.owner, &ctx->draw_state);
        EXPECT_EQ(ctx->draw_state.draw_buffer_mask, 1u);
        EXPECT_EQ(ctx->rasterizer[0], 0);
        EXPECT_EQ(ctx->pipeline[0], 3);
        gles_context_delete(ctx);
    }
    gles_context *es1 = create(1, 1);
    ASSERT_NE(es1, nullptr);
    EXPECT_EQ(es1->api_kind, GLES_API_ES1);
    EXPECT_EQ(es1->api_ops, glesp_get_es1_api_ops());
    gles_context_delete(es1);
}

// Holds the arguments of the latest callback of either kind, while the two counters add up over
// all calls since the last reset.
struct blob_calls {
    const void *key;
    khronos_ssize_t key_size, value_size;
    int sets, gets;
} blobs;

void blob_set(const void *key, khronos_ssize_t key_size, const void *, khronos_ssize_t value_size)
{
    blobs = { key, key_size, value_size, blobs.sets + 1, blobs.gets };
}

// Returns 7, which differs from the sizes passed in, so the test can tell a forwarded result from
// an echoed argument.
khronos_ssize_t blob_get(const void *key, khronos_ssize_t key_size, void *, khronos_ssize_t value_size)
{
    blobs = { key, key_size, value_size, blobs.sets, blobs.gets + 1 };
    return 7;
}

TEST_F(gles_cctx_test, the_blob_cache_interface_forwards_to_the_callbacks)
{
    gles_context *ctx = create(3);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->blob_cache_interface, nullptr) << "no callbacks registered yet";
    ctx->blob_set = blob_set;
    ctx->blob_get = blob_get;
    ctx->blob_cache_interface = &ctx->blob_cache;
    char key[4], value[16];
    blobs = {};
    // The write passes 16 and the read 9, so a recorded value_size of 9 shows that the read
    // forwarded its own size.
    ctx->blob_cache_interface->write(ctx->blob_cache_interface, key, 4, value, 16);
    EXPECT_EQ(ctx->blob_cache_interface->read(ctx->blob_cache_interface, key, 4, value, 9), 7);
    EXPECT_EQ(blobs.sets, 1);
    EXPECT_EQ(blobs.gets, 1);
    EXPECT_EQ(blobs.key, key);
    EXPECT_EQ(blobs.key_size, 4);
    EXPECT_EQ(blobs.value_size, 9);
    gles_context_delete(ctx);
}

std::vector<int> program_releases;

// The dictionary is given the entry's address, and ref is the first member, so that address is the
// refcount's as well.
struct program_entry {
    cutils_refcount ref;
    int id;
};

// Steps back from the embedded refcount to its entry to log the id, which has to happen before the
// memory is freed.
void program_destroy(cutils_refcount *ref)
{
    program_releases.push_back(CUTILS_CONTAINER_OF(ref, program_entry, ref)->id);
    free(ref);
}

TEST_F(gles_cctx_test, deletion_releases_the_program_dictionary_in_insertion_order)
{
    gles_context *ctx = create(3);
    ASSERT_NE(ctx, nullptr);
    program_releases.clear();
    // The keys are deliberately not in alphabetical order: release sorted by key would log 1, 0, 2
    // instead of 0, 1, 2.
    const char *keys[] = { "b", "a", "c" };
    for (int id = 0; id < 3; ++id) {
        program_entry *entry = static_cast<program_entry *>(malloc(sizeof(program_entry)));
        cutils_refcount_init(&entry->ref, program_destroy);
        entry->id = id;
        ASSERT_EQ(cutils_dict_insert(&ctx->programs, keys[id], entry, 1), 0);
    }
    gles_context_delete(ctx);
    EXPECT_EQ(program_releases, (std::vector<int>{ 0, 1, 2 }));
}

/* ---- Threads ---- */

TEST_F(gles_cctx_test, threads_create_and_delete_contexts_on_one_common_context)
{
    gles_context *base = create(3);
    ASSERT_NE(base, nullptr);
    // Cycles through an ES 1.1 context, one sharing with base and one with a group of its own.
    // Seeds 0 and 1 put the threads one step apart, so different kinds of creation and deletion
    // overlap.
    auto worker = [&](uint32_t seed) {
        for (uint32_t i = 0; i < 40; ++i) {
            uint32_t pick = (seed + i) % 3;
            gles_context *ctx = pick == 0 ? create(1, 1) : create(3, 2, pick == 1 ? base : nullptr);
            EXPECT_NE(ctx, nullptr);
            // A failed creation is reported by the expectation above, and the loop goes on without
            // deleting a null context.
            if (ctx)
                gles_context_delete(ctx);
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    // Read after both joins. A count of 1 means that the references taken by the sharing contexts
    // on both threads were all given back, with none lost or dropped twice.
    EXPECT_EQ(base->share_group->ref.count, 1u);
    gles_context_delete(base);
}

} // namespace
