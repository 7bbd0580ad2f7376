/* Query objects: names, the active slots and their errors, and results on
 * the simulated GPU's timeline (time stamps written by the frames' own
 * write-value jobs, read back here through the simulator), completion in
 * class order with the simulator holding atoms, and polling without an
 * application flush. */
#include <EGL/egl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "cframe/src/zuno_cframe_priv.h"
#include "egl/gbm.h"
#include "egl/src/zuno_egl_priv.h"
#include "gles/src/zuno_gles_format.h"
#include "gles/tests/gles_test_util.h"
#include "surface/include/zuno_cobj_surface.h"
#include "tests/zuno_test_wait.h"

namespace {

uint32_t test_seed()
{
    // Base 0 lets the variable hold a decimal or a 0x hexadecimal number. Without it the clock
    // gives a new seed for each run, so a test using it has to print the seed for a failure to be
    // replayed.
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? (uint32_t)strtoul(text, nullptr, 0) : (uint32_t)time(nullptr);
}

/* The record behind a query name, or null. */
gles_query *record_of(gles_context *ctx, GLuint id)
{
    // Stays null when the lookup finds nothing, which is how an unknown name is reported. The cast
    // below needs the shared object to lie at the very start of gles_query.
    gles_shared_object *object = nullptr;
    gles_object_namespace_lookup(&ctx->query.names, id, &object);
    return reinterpret_cast<gles_query *>(object);
}

/* The time-stamp words of a timer query as the GPU wrote them. */
std::vector<uint64_t> stamps_of(const gles_query *q)
{
    // Joins the chunks in order; used counts 64-bit words, hence the factor 8 in the read. The
    // read does not wait for the GPU, so callers fetch the query's result first.
    std::vector<uint64_t> words;
    for (uint32_t c = 0; c < q->chunk_count; ++c) {
        std::vector<uint64_t> chunk(q->chunks[c].used);
        EXPECT_EQ(zuno_sim_gpu_read(q->chunks[c].memory.gpu_va, chunk.data(), chunk.size() * 8), 0);
        words.insert(words.end(), chunk.begin(), chunk.end());
    }
    return words;
}

/* The sum of the (start, end) pairs, vertex work then fragment work of
 * each frame; every word must have been written. */
uint64_t elapsed_of(const std::vector<uint64_t> &w)
{
    // Example: the words 100, 130, 200, 250 give 30 + 50 = 80. The loop condition skips an odd
    // last word and gives 0 for an empty list.
    uint64_t sum = 0;
    for (size_t j = 0; j + 1 < w.size(); j += 2) {
        // A zero counts as a word the GPU did not reach.
        EXPECT_NE(w[j], 0u) << "word " << j << " was never written";
        EXPECT_GE(w[j + 1], w[j]) << "pair " << j / 2;
        sum += w[j + 1] - w[j];
    }
    return sum;
}

/* Completion order of queries, observed on their user events. */
struct completion_log {
    // Guards names: a callback runs on whichever thread completes the event, while the test thread
    // reads the list through order().
    std::mutex mutex;
    std::vector<GLuint> names;

    // Static so that it fits the C callback type; the log and the query name travel through data.
    // The callback owns that pair and deletes it. The lock refers to the log's mutex and not to
    // the pair, so the delete under the lock is fine.
    static void on_done(void *, int32_t, void *data)
    {
        auto *entry = static_cast<std::pair<completion_log *, GLuint> *>(data);
        std::lock_guard<std::mutex> lock(entry->first->mutex);
        entry->first->names.push_back(entry->second);
        delete entry;
    }
    // Called straight after glEndQuery, before the query can be overtaken by later ones. The pair
    // passes to on_done, and the log has to outlive the events it watches because the callback
    // writes into it.
    void watch(gles_context *ctx, GLuint id)
    {
        gles_query *q = record_of(ctx, id);
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(cmar_event_add_callback(q->user_event, on_done, new std::pair<completion_log *, GLuint>(this, id),
                                          0),
                  0);
    }
    std::vector<GLuint> order()
    {
        // Returns a copy made under the lock, so the caller can search it while callbacks may
        // still arrive.
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }
};

// Fixture that draws into a small window surface over the simulated GPU. A test calls window()
// first, brackets draw() calls with queries, closes frames with end_frame() and then reads answers
// through available() and result(), or the raw time stamps through record_of() and stamps_of().
class gles_query_test : public gles_two_contexts_test {
protected:
    cframe_manager *manager = nullptr;
    cobj_surface_template *colour = nullptr;

    void TearDown() override
    {
        // A test may leave the simulator holding atoms. Going back to immediate mode and releasing
        // them comes first, because the flush during context deletion could otherwise wait for
        // work that does not finish.
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(cctx->base.fd);
        delete_contexts(); /* their default framebuffers flush the manager */
        // After the contexts, which still use the manager while they are deleted.
        cframe_manager_delete(manager);
        if (colour)
            cobj_surface_template_release(colour);
        gles_two_contexts_test::TearDown();
    }
    /* The ES 3.2 context, current, drawing into a 16 x 16 RGBA8 window. */
    gles_context *window()
    {
        // The manager must have its colour attachment before it is bound below, and the same
        // manager then serves as both the draw and the read surface.
        gles_context *ctx = current(3);
        manager = cframe_manager_new(cctx, 0, 1);
        colour = cobj_surface_template_create(cctx, 0xf, 16, 16, 1, 0x200010BB000ull, 0);
        EXPECT_TRUE(manager && colour);
        EXPECT_EQ(cframe_manager_set_attachment(manager, CFRAME_KIND_COLOUR, 0, &colour, nullptr, nullptr, 1, 0), 0);
        const eglp_config config = gles_test_colour8_config();
        cobj_pixel_format word;
        const uint32_t row = gles_format_from_channel_sizes(8, 8, 8, 8, 0, &word);
        gles_fb_bind_default_surfaces(ctx, manager, &config, row, manager, &config, row, 1);
        return ctx;
    }
    /* One frame's work: a clear to a new colour (clearing to the colour
     * the frame already holds needs no fragment work). */
    static void draw()
    {
        // Shared by the tests of one process, so a test cannot rely on a particular colour. The
        // grey goes up in steps of 1/255, one step of an 8-bit channel, and wraps after 255 to 0,
        // so consecutive calls differ in the stored pixel.
        static uint32_t frame = 0;
        const float grey = (float)(++frame & 0xFF) / 255.0f;
        glClearColor(grey, grey, grey, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    /* Ends the default framebuffer's frame as a swap does. */
    void end_frame(gles_context *ctx) { EXPECT_EQ(gles_fb_flush(ctx->fb.default_draw, 1, 0), 0); }
    static GLuint available(GLuint id)
    {
        // Neither of the two possible answers, so a call that writes nothing is not taken for one
        // of them. This query does not wait for the GPU.
        GLuint value = 2;
        glGetQueryObjectuiv(id, GL_QUERY_RESULT_AVAILABLE, &value);
        return value;
    }
    static GLuint64 result(GLuint id)
    {
        // GL_QUERY_RESULT waits until the query has completed, so time stamps can be read from
        // memory afterwards. The 64-bit form is needed because a time stamp may not fit in 32
        // bits; the start value makes an unwritten output stand out.
        GLuint64 value = ~0ull;
        glGetQueryObjectui64vEXT(id, GL_QUERY_RESULT, &value);
        return value;
    }
};

} // namespace

/* ---- Names, slots and errors ---- */

TEST_F(gles_query_test, entry_point_rules)
{
    gles_context *ctx = window();
    // Each case gets four new names and may leave queries active, since the loop below ends them;
    // error is what must be pending once run returns.
    struct step_case {
        const char *what;
        std::function<void(const GLuint *)> run; /* four generated names */
        gles_test_error error;
    };
    const step_case cases[] = {
        { "conservative while plain occlusion is active",
          [](const GLuint *n) {
              // The two occlusion targets belong to one class, so the conservative query cannot
              // begin while the plain one is active.
              glBeginQuery(GL_ANY_SAMPLES_PASSED, n[0]);
              glBeginQuery(GL_ANY_SAMPLES_PASSED_CONSERVATIVE, n[1]);
          },
          err(GLES_INVALID_OPERATION, 146) },
        { "same class reused",
          [](const GLuint *n) {
              // Because both targets are of one class, a name first used with one may be used
              // again with the other.
              glBeginQuery(GL_ANY_SAMPLES_PASSED, n[0]);
              glEndQuery(GL_ANY_SAMPLES_PASSED);
              glBeginQuery(GL_ANY_SAMPLES_PASSED_CONSERVATIVE, n[0]);
              glEndQuery(GL_ANY_SAMPLES_PASSED_CONSERVATIVE);
          },
          no_error },
        { "other class on an occlusion name",
          [](const GLuint *n) {
              // The first begin ties the name to its class. Ending the query does not undo that,
              // so a begin with another class fails with 148.
              glBeginQuery(GL_ANY_SAMPLES_PASSED, n[0]);
              glEndQuery(GL_ANY_SAMPLES_PASSED);
              glBeginQuery(GL_PRIMITIVES_GENERATED, n[0]);
          },
          err(GLES_INVALID_OPERATION, 148) },
        { "never generated", [](const GLuint *) { glBeginQuery(GL_PRIMITIVES_GENERATED, 987654); },
          err(GLES_INVALID_OPERATION, 147) },
        { "name 0", [](const GLuint *) { glBeginQuery(GL_PRIMITIVES_GENERATED, 0); },
          err(GLES_INVALID_OPERATION, 149) },
        { "result of the active query",
          [](const GLuint *n) {
              // The query is left active on purpose: its result cannot be read before its end.
              GLuint value = 0;
              glBeginQuery(GL_PRIMITIVES_GENERATED, n[0]);
              glGetQueryObjectuiv(n[0], GL_QUERY_RESULT, &value);
          },
          err(GLES_INVALID_OPERATION, 150) },
        { "result after the end",
          [](const GLuint *n) {
              // Starts at 7 so that the expected 0 proves the call wrote a value.
              GLuint value = 7;
              glBeginQuery(GL_PRIMITIVES_GENERATED, n[0]);
              glEndQuery(GL_PRIMITIVES_GENERATED);
              glGetQueryObjectuiv(n[0], GL_QUERY_RESULT, &value);
              EXPECT_EQ(value, 0u); /* nothing was drawn */
          },
          no_error },
        { "counter with GL_TIME_ELAPSED", [](const GLuint *n) { glQueryCounterEXT(n[0], GL_TIME_ELAPSED_EXT); },
          err(GLES_INVALID_ENUM, 53) },
        { "begin with GL_TIMESTAMP", [](const GLuint *n) { glBeginQuery(GL_TIMESTAMP_EXT, n[0]); },
          err(GLES_INVALID_ENUM, 53) },
        { "end with nothing active", [](const GLuint *) { glEndQuery(GL_TIME_ELAPSED_EXT); },
          err(GLES_INVALID_OPERATION, 149) },
        { "second elapsed-time query", [](const GLuint *n) {
              glBeginQuery(GL_TIME_ELAPSED_EXT, n[0]);
              glBeginQuery(GL_TIME_ELAPSED_EXT, n[1]);
          },
          err(GLES_INVALID_OPERATION, 146) },
        { "negative count", [](const GLuint *) { glGenQueries(-1, nullptr); }, err(GLES_INVALID_VALUE, 64) },
        { "no output", [](const GLuint *) { glGenQueries(1, nullptr); }, err(GLES_INVALID_VALUE, 61) },
        { "no input", [](const GLuint *) { glDeleteQueries(1, nullptr); }, err(GLES_INVALID_VALUE, 59) },
        { "object of a name never begun",
          [](const GLuint *n) {
              // n[2] was generated but not begun, so there is no object to ask.
              GLuint value = 0;
              glGetQueryObjectuiv(n[2], GL_QUERY_RESULT, &value);
          },
          err(GLES_INVALID_OPERATION, 151) },
        { "object pname",
          [](const GLuint *n) {
              // The query is ended before the call, so the error is about the parameter name and
              // not about a query that is still active (150).
              GLint value = 0;
              glBeginQuery(GL_PRIMITIVES_GENERATED, n[0]);
              glEndQuery(GL_PRIMITIVES_GENERATED);
              glGetQueryObjectivEXT(n[0], GL_CURRENT_QUERY, &value);
          },
          err(GLES_INVALID_ENUM, 11) },
        { "object without output",
          [](const GLuint *n) {
              // Ended first for the same reason: the null output must be what is refused.
              glBeginQuery(GL_PRIMITIVES_GENERATED, n[0]);
              glEndQuery(GL_PRIMITIVES_GENERATED);
              glGetQueryObjectuiv(n[0], GL_QUERY_RESULT, nullptr);
          },
          err(GLES_INVALID_VALUE, 61) },
        { "target of glGetQueryiv", [](const GLuint *) {
              GLint value = 0;
              glGetQueryiv(GL_TEXTURE_2D, GL_CURRENT_QUERY, &value);
          },
          err(GLES_INVALID_ENUM, 53) },
        { "pname of glGetQueryiv", [](const GLuint *) {
              // GL_TIMESTAMP_EXT is a valid target for this call, as the counter bits query in the
              // next test shows, so it is the parameter name that fails.
              GLint value = 0;
              glGetQueryiv(GL_TIMESTAMP_EXT, GL_QUERY_RESULT, &value);
          },
          err(GLES_INVALID_ENUM, 11) },
    };
    // The order must follow the index of ctx->query.active, because the cleanup ends targets[k]
    // when entry k is set. A wrong order would raise an error or leave a query active, and the
    // checks at the end of the loop would show it.
    static const GLenum targets[] = { GL_ANY_SAMPLES_PASSED, GL_ANY_SAMPLES_PASSED_CONSERVATIVE,
                                      GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, GL_PRIMITIVES_GENERATED,
                                      GL_TIME_ELAPSED_EXT };
    for (const step_case &c : cases) {
        GLuint names[4] = {};
        glGenQueries(4, names);
        // Starts each case without a pending error. GL keeps the first error, so one left over
        // would hide what the case raises.
        ASSERT_EQ(take_error(ctx), no_error) << c.what;
        c.run(names);
        EXPECT_EQ(take_error(ctx), c.error) << c.what;
        for (uint32_t k = 0; k < 5; ++k) /* whatever the case left active */
            if (ctx->query.active[k])
                glEndQuery(targets[k]);
        // Comes after the queries were ended: deleting an active query takes away its name but
        // leaves it active, and active_mask would not be 0.
        glDeleteQueries(4, names);
        EXPECT_EQ(take_error(ctx), no_error) << c.what;
        EXPECT_EQ(ctx->query.active_mask, 0u) << c.what;
    }
}

TEST_F(gles_query_test, names_become_queries_when_begun_and_deletion_waits_for_the_end)
{
    gles_context *ctx = window();
    GLuint names[2] = {};
    glGenQueries(2, names);
    EXPECT_EQ(glIsQuery(names[0]), GL_FALSE); /* generated, never begun */
    EXPECT_EQ(glIsQuery(0), GL_FALSE);
    // The first begin is what turns a generated name into a query object.
    glBeginQuery(GL_PRIMITIVES_GENERATED, names[0]);
    EXPECT_EQ(glIsQuery(names[0]), GL_TRUE);
    GLint current = 0, bits = 0;
    glGetQueryiv(GL_PRIMITIVES_GENERATED, GL_CURRENT_QUERY, &current);
    EXPECT_EQ(current, (GLint)names[0]);
    glGetQueryiv(GL_PRIMITIVES_GENERATED, GL_QUERY_COUNTER_BITS_EXT, &bits);
    EXPECT_EQ(bits, 32);
    // Asks about the target and needs no time-stamp query to exist: time stamps have 64 bits where
    // the primitive counter has 32.
    glGetQueryiv(GL_TIMESTAMP_EXT, GL_QUERY_COUNTER_BITS_EXT, &bits);
    EXPECT_EQ(bits, 64);

    /* Deleted while active: the name goes, the query stays active. */
    glDeleteQueries(1, names);
    EXPECT_EQ(glIsQuery(names[0]), GL_FALSE);
    glGetQueryiv(GL_PRIMITIVES_GENERATED, GL_CURRENT_QUERY, &current);
    EXPECT_EQ(current, (GLint)names[0]);
    // The draw flag follows the active query and not its name, so it survives the deletion and
    // goes away at glEndQuery.
    EXPECT_NE(ctx->draw_flags & GLES_DRAW_FLAG_GENERATED_QUERY, 0u);
    glEndQuery(GL_PRIMITIVES_GENERATED);
    EXPECT_EQ(take_error(ctx), no_error);
    EXPECT_EQ(ctx->query.active_mask, 0u);
    EXPECT_EQ(ctx->draw_flags & GLES_DRAW_FLAG_GENERATED_QUERY, 0u);
    glBeginQuery(GL_PRIMITIVES_GENERATED, names[0]); /* the name is gone */
    EXPECT_EQ(take_error(ctx), err(GLES_INVALID_OPERATION, 147));
}

/* Labels belong to names that have objects; a query's label stays with
 * its name when a new measurement replaces the record. */
TEST_F(gles_query_test, labels_of_queries_and_transform_feedback_objects)
{
    gles_context *ctx = window();
    GLuint query = 0, xfb = 0;
    glGenQueries(1, &query);
    glGenTransformFeedbacks(1, &xfb);
    // Length -1 means the text ends at its terminator.
    glObjectLabel(GL_QUERY, query, -1, "early");
    EXPECT_EQ(take_error(ctx), err(GLES_INVALID_VALUE, 52)); /* not begun yet */
    glBeginQuery(GL_TIME_ELAPSED_EXT, query);
    glObjectLabel(GL_QUERY, query, -1, "frame time");
    glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, xfb);
    glObjectLabel(GL_TRANSFORM_FEEDBACK, xfb, -1, "capture");
    EXPECT_EQ(take_error(ctx), no_error);
    // Gives the first measurement a frame that has not been ended, so it is still pending when the
    // name is begun again. That is what forces a new record instead of reuse of the old one.
    draw();
    glEndQuery(GL_TIME_ELAPSED_EXT);
    // Kept for comparing addresses and not dereferenced later, because the next begin replaces
    // this record.
    const gles_query *first = record_of(ctx, query);
    glBeginQuery(GL_TIME_ELAPSED_EXT, query); /* the first is still pending */
    glEndQuery(GL_TIME_ELAPSED_EXT);
    EXPECT_NE(record_of(ctx, query), first);
    char text[32] = {};
    GLsizei length = 0;
    // Read through the name after the replacement; the text was set while the first record was in
    // place, so it must have moved to the new one.
    glGetObjectLabel(GL_QUERY, query, sizeof(text), &length, text);
    EXPECT_STREQ(text, "frame time");
    glGetObjectLabel(GL_TRANSFORM_FEEDBACK, xfb, sizeof(text), &length, text);
    EXPECT_STREQ(text, "capture");
    EXPECT_EQ(take_error(ctx), no_error);
    // Back to the default object before the frame is flushed, so the test leaves no binding
    // behind.
    glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0);
    end_frame(ctx);
}

/* The timer bit of the draw flags makes every frame take a sample: it is
 * set only by a call that succeeded and stays set while an elapsed-time
 * query is active, whatever glQueryCounterEXT does meanwhile. */
TEST_F(gles_query_test, frames_sample_exactly_while_an_elapsed_time_query_is_active)
{
    gles_context *ctx = window();
    GLuint names[3] = {};
    glGenQueries(3, names);
    // Reads the context's flag directly, since GL has no query that shows whether frames are being
    // sampled.
    auto timer_bit = [&] { return (ctx->draw_flags & GLES_DRAW_FLAG_TIMER_QUERY) != 0; };
    // Name 0 fails, and a failed begin must not switch sampling on.
    glBeginQuery(GL_TIME_ELAPSED_EXT, 0);
    EXPECT_EQ(take_error(ctx), err(GLES_INVALID_OPERATION, 149));
    EXPECT_FALSE(timer_bit());
    glQueryCounterEXT(0, GL_TIMESTAMP_EXT);
    EXPECT_EQ(take_error(ctx), err(GLES_INVALID_OPERATION, 149));
    EXPECT_FALSE(timer_bit());
    // This one succeeds and still leaves the bit clear: a single time stamp does not ask for later
    // frames to be sampled.
    glQueryCounterEXT(names[2], GL_TIMESTAMP_EXT);
    EXPECT_FALSE(timer_bit());

    glBeginQuery(GL_TIME_ELAPSED_EXT, names[0]);
    EXPECT_TRUE(timer_bit());
    // The opposite direction: a time stamp taken while an elapsed-time query is active must not
    // switch its sampling off.
    glQueryCounterEXT(names[1], GL_TIMESTAMP_EXT);
    EXPECT_TRUE(timer_bit());
    EXPECT_EQ(take_error(ctx), no_error);
    // The query covers two frames. The first ends while it is active; the second is drawn in while
    // it is active but ends after glEndQuery, and must be sampled too.
    draw();
    end_frame(ctx);
    draw();
    glEndQuery(GL_TIME_ELAPSED_EXT);
    EXPECT_FALSE(timer_bit());
    end_frame(ctx);
    /* Both frames took a sample. */
    EXPECT_EQ(record_of(ctx, names[0])->chunks[0].used, 2 * GLES_QUERY_SAMPLE_WORDS);
    // Has to come before the stamps are read, because it waits until the GPU has written them.
    const GLuint64 value = result(names[0]);
    const std::vector<uint64_t> words = stamps_of(record_of(ctx, names[0]));
    EXPECT_EQ(value, elapsed_of(words));
    EXPECT_EQ(take_error(ctx), no_error);
}

/* ---- Results on the GPU timeline ---- */

TEST_F(gles_query_test, elapsed_time_inside_one_frame_sums_that_frames_pairs)
{
    gles_context *ctx = window();
    // A setting of the simulator and not of the context, so it is put back to 0 at the end of the
    // test.
    zuno_sim_set_chain_check(1);
    GLuint id = 0;
    glGenQueries(1, &id);
    glBeginQuery(GL_TIME_ELAPSED_EXT, id);
    draw();
    // The query begins and ends inside one frame, which is why exactly one sample is expected in
    // the first chunk.
    glEndQuery(GL_TIME_ELAPSED_EXT);
    end_frame(ctx);
    const GLuint64 value = result(id);
    EXPECT_EQ(take_error(ctx), no_error);
    const gles_query *q = record_of(ctx, id);
    // Asserted before the words are used, so that the sum is known to cover one sample and nothing
    // else.
    ASSERT_EQ(q->chunks[0].used, GLES_QUERY_SAMPLE_WORDS);
    const std::vector<uint64_t> words = stamps_of(q);
    EXPECT_EQ(value, elapsed_of(words));
    // After a result has been returned the query has completed, so availability must be 1 without
    // polling.
    EXPECT_EQ(available(id), 1u);
    zuno_sim_set_chain_check(0);
}

TEST_F(gles_query_test, a_timestamp_is_the_first_time_stamp_its_frame_wrote)
{
    gles_context *ctx = window();
    zuno_sim_set_chain_check(1);
    GLuint id = 0;
    glGenQueries(1, &id);
    // Puts work into the frame before the counter is recorded, so that the frame has time stamps
    // to write.
    draw();
    glQueryCounterEXT(id, GL_TIMESTAMP_EXT);
    end_frame(ctx);
    const GLuint64 value = result(id);
    EXPECT_EQ(take_error(ctx), no_error);
    const std::vector<uint64_t> words = stamps_of(record_of(ctx, id));
    ASSERT_GE(words.size(), 1u);
    EXPECT_NE(words[0], 0u);
    // A time stamp is a point in time, so the value is the first word itself and not the
    // difference of a pair as for elapsed time.
    EXPECT_EQ(value, words[0]);
    zuno_sim_set_chain_check(0);
}

TEST_F(gles_query_test, polling_availability_makes_progress_without_a_flush)
{
    gles_context *ctx = window();
    GLuint ids[3] = {};
    glGenQueries(3, ids);
    // Three queries of different classes may be active together; they share the one frame drawn
    // here.
    glBeginQuery(GL_TIME_ELAPSED_EXT, ids[0]);
    glBeginQuery(GL_PRIMITIVES_GENERATED, ids[1]);
    glBeginQuery(GL_ANY_SAMPLES_PASSED, ids[2]);
    draw();
    glEndQuery(GL_TIME_ELAPSED_EXT);
    glEndQuery(GL_PRIMITIVES_GENERATED);
    glEndQuery(GL_ANY_SAMPLES_PASSED);
    // Nothing above ends the frame or flushes, so this loop finishes only if asking for
    // availability pushes the pending work to the GPU by itself.
    for (GLuint id : ids)
        EXPECT_TRUE(zuno_test_poll([&] { return available(id) == 1; })) << id;
    EXPECT_EQ(take_error(ctx), no_error);
    EXPECT_EQ(result(ids[2]), 0u); /* no fragment work is counted yet */
}

TEST_F(gles_query_test, written_primitives_count_per_primitive_class)
{
    gles_context *ctx = window();
    // added is what a single call contributes; each case makes two calls, so the result must be
    // twice that.
    struct count_case {
        uint32_t class_code, count, instances;
        uint64_t added;
    };
    const count_case cases[] = {
        { 1, 10, 2, 20 },  /* points */
        { 2, 10, 2, 10 },  /* lines */
        { 8, 10, 2, 6 },   /* triangles */
        { 4, 10, 2, 0 },   /* no other class counts */
        { 1, 0x10000, 0x10000, 0 }, /* each product modulo 2^32 */
    };
    GLuint id = 0;
    glGenQueries(1, &id);
    for (const count_case &c : cases) {
        // The same name is begun again for each row, so the expected values also show that a new
        // begin starts counting from 0.
        glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, id);
        // Called twice to show that the calls add up and do not overwrite: the points row ends at
        // 40.
        gles_query_add_primitives_written(ctx, c.class_code, c.count, c.instances);
        gles_query_add_primitives_written(ctx, c.class_code, c.count, c.instances);
        glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        EXPECT_EQ(result(id), 2 * c.added) << c.class_code;
    }
    // With no generated-primitives query active there is no counter, and the address is 0.
    EXPECT_EQ(gles_query_generated_counter_address(ctx), 0u);
    // The name was tied to the written-primitives class in the loop, so it is refused and a second
    // name is needed below.
    glBeginQuery(GL_PRIMITIVES_GENERATED, id + 0); /* other class on the same name */
    EXPECT_EQ(take_error(ctx), err(GLES_INVALID_OPERATION, 148));
    GLuint other = 0;
    glGenQueries(1, &other);
    glBeginQuery(GL_PRIMITIVES_GENERATED, other);
    // While a query is active the context hands out the address of that query's own counter.
    EXPECT_EQ(gles_query_generated_counter_address(ctx), record_of(ctx, other)->counter.gpu_va);
    EXPECT_EQ(gles_query_generated_counter_size(ctx), 64u);
    glEndQuery(GL_PRIMITIVES_GENERATED);
    EXPECT_EQ(take_error(ctx), no_error);
}

/* Queries of one class complete in the order they ended, whatever order
 * the GPU finishes their frames in: the simulator holds every atom and
 * lets them go in a seeded random order while the test thread polls. */
TEST_F(gles_query_test, one_class_completes_in_end_order_whatever_the_gpu_order)
{
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "ZUNO_TEST_SEED=" << seed);
    // Seeded here and then used by the releasing thread alone, so it needs no lock.
    std::mt19937 random(seed);
    gles_context *ctx = window();
    zuno_sim_set_chain_check(1);
    // Set after window(), so the setup is not held back. From here on submitted work stays
    // unfinished until the thread below releases it.
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    completion_log log;

    GLuint ids[4] = {};
    glGenQueries(4, ids);
    /* Generated primitives: the first spans two frames, the second ends
     * in the second frame. */
    glBeginQuery(GL_PRIMITIVES_GENERATED, ids[0]);
    draw();
    end_frame(ctx);
    draw();
    glEndQuery(GL_PRIMITIVES_GENERATED);
    log.watch(ctx, ids[0]);
    // Nothing is drawn for this query, but it ends in the second frame, which the first query also
    // needs. It must complete after the first.
    glBeginQuery(GL_PRIMITIVES_GENERATED, ids[1]);
    glEndQuery(GL_PRIMITIVES_GENERATED);
    log.watch(ctx, ids[1]);
    end_frame(ctx);
    /* Occlusion: the second ends while the draw framebuffer cannot render
     * (no surface), so it takes no frame at its end. */
    glBeginQuery(GL_ANY_SAMPLES_PASSED, ids[2]);
    draw();
    glEndQuery(GL_ANY_SAMPLES_PASSED);
    log.watch(ctx, ids[2]);
    end_frame(ctx);
    // Without surfaces the last query has no frame of its own to wait for, so it could complete at
    // once. It must still wait for the occlusion query that ended before it.
    gles_fb_bind_default_surfaces(ctx, nullptr, nullptr, 0, nullptr, nullptr, 0, 1);
    glBeginQuery(GL_ANY_SAMPLES_PASSED, ids[3]);
    glEndQuery(GL_ANY_SAMPLES_PASSED);
    log.watch(ctx, ids[3]);
    EXPECT_EQ(take_error(ctx), no_error);
    // Nothing has been released yet, so neither of the later queries may report completion, not
    // even the one without a frame.
    EXPECT_EQ(available(ids[1]), 0u);
    EXPECT_EQ(available(ids[3]), 0u);

    std::atomic<bool> done{ false };
    std::thread gpu([&] {
        // The candidate atom numbers 1 to 255; 0 is left out. The thread does not know which are
        // in use and simply tries them.
        std::vector<uint8_t> numbers(255);
        for (int i = 0; i < 255; ++i)
            numbers[i] = (uint8_t)(i + 1);
        while (!done.load()) {
            // A new order for each round. The inner loop stops at the first number that was really
            // released, so one atom finishes per round and the order stays random.
            std::shuffle(numbers.begin(), numbers.end(), random);
            for (uint8_t n : numbers)
                if (zuno_sim_release_atom(cctx->base.fd, n) == 0)
                    break; /* one at a time */
            std::this_thread::yield();
        }
    });
    // Polls on the test thread while the other thread releases atoms, so completion is checked at
    // many points in between.
    const bool all = zuno_test_poll([&] {
        for (GLuint id : ids)
            if (available(id) != 1)
                return false;
        return true;
    });
    // The thread uses local variables by reference and has to be joined before an assertion can
    // leave the test; destroying a joinable std::thread ends the process.
    done = true;
    gpu.join();
    EXPECT_TRUE(all);
    const std::vector<GLuint> order = log.order();
    // An unknown name gives the size of the list, so the size check below has to come before
    // positions are compared.
    auto position = [&](GLuint id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    ASSERT_EQ(order.size(), 4u);
    // Order is checked within each class alone; how the two classes interleave is left open.
    EXPECT_LT(position(ids[0]), position(ids[1]));
    EXPECT_LT(position(ids[2]), position(ids[3]));
    EXPECT_EQ(take_error(ctx), no_error);
    zuno_sim_set_chain_check(0);
}

/* ---- Over EGL: a query spanning swaps ---- */

namespace {

// Fixture that goes through EGL on a gbm device of the simulator, so frames are ended by real
// eglSwapBuffers calls and not by a direct flush. SetUp makes the context current, and tests use
// plain GL calls and swap().
class gles_query_egl_test : public gles_test {
protected:
    // The start values mark what has not been created yet. If an assertion stops SetUp halfway,
    // TearDown uses them to release only what exists.
    int fd = -1;
    gbm_device *gbm = nullptr;
    gbm_surface *native = nullptr;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;

    void SetUp() override
    {
        gles_test::SetUp();
        // The simulator's operations must be installed before the device is opened, since the
        // later calls go through them.
        base_platform_set_ops(zuno_sim_ops());
        zuno_sim_reset();
        fd = zuno_sim_drm_open();
        gbm = gbm_create_device(fd);
        ASSERT_NE(gbm, nullptr);
        dpy = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(gbm));
        ASSERT_EQ(eglInitialize(dpy, nullptr, nullptr), EGL_TRUE);
        // Asks for the same pixel format as the gbm surface below, because the window surface is
        // created from this config on that native surface.
        static const EGLint attributes[] = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                                             EGL_NATIVE_VISUAL_ID, GBM_FORMAT_XRGB8888, EGL_SURFACE_TYPE,
                                             EGL_WINDOW_BIT, EGL_NONE };
        static const EGLint version[] = { EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE };
        EGLConfig config = nullptr;
        EGLint count = 0;
        ASSERT_EQ(eglChooseConfig(dpy, attributes, &config, 1, &count), EGL_TRUE);
        ASSERT_EQ(count, 1);
        native = gbm_surface_create(gbm, 32, 32, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
        ASSERT_NE(native, nullptr);
        surface = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
        context = eglCreateContext(dpy, config, EGL_NO_CONTEXT, version);
        ASSERT_NE(surface, EGL_NO_SURFACE);
        ASSERT_NE(context, EGL_NO_CONTEXT);
        ASSERT_EQ(eglMakeCurrent(dpy, surface, surface, context), EGL_TRUE);
    }
    void TearDown() override
    {
        if (dpy != EGL_NO_DISPLAY) {
            // First makes nothing current, since EGL puts off destroying a surface or context for
            // as long as it is current.
            eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (surface != EGL_NO_SURFACE)
                eglDestroySurface(dpy, surface);
            if (context != EGL_NO_CONTEXT)
                eglDestroyContext(dpy, context);
            // EGL goes before the native surface, the gbm device and the file descriptor, as it is
            // built on top of them.
            eglTerminate(dpy);
        }
        if (native)
            gbm_surface_destroy(native);
        if (gbm)
            gbm_device_destroy(gbm);
        // Closed through the operations that opened it, so this has to happen before the
        // operations are reset below.
        if (fd >= 0)
            base_platform_get_ops()->close(fd);
        zuno_sim_set_chain_check(0);
        base_platform_set_ops(nullptr);
        gles_test::TearDown();
    }
    void swap()
    {
        // An assertion that fails here leaves swap() alone and not the calling test, which goes on
        // with its next frame.
        ASSERT_EQ(eglSwapBuffers(dpy, surface), EGL_TRUE);
        // Plays the part of the display: gbm expects the front buffer to be locked after a swap,
        // and releasing it at once makes it free for rendering again.
        gbm_bo *bo = gbm_surface_lock_front_buffer(native);
        ASSERT_NE(bo, nullptr);
        gbm_surface_release_buffer(native, bo);
    }
};

} // namespace

TEST_F(gles_query_egl_test, elapsed_time_over_three_swaps_sums_a_pair_per_frame)
{
    zuno_sim_set_chain_check(1);
    gles_context *ctx = eglp_get_current_gles_context();
    ASSERT_NE(ctx, nullptr);
    GLuint id = 0;
    glGenQueries(1, &id);
    glBeginQuery(GL_TIME_ELAPSED_EXT, id);
    // Four frames but three swaps, so the query ends inside a frame that has not been submitted.
    for (int frame = 0; frame < 4; ++frame) {
        /* A new colour each frame, so every frame has fragment work. */
        glClearColor(0.25f * (float)frame, 0.5f, 0.5f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        if (frame < 3)
            swap();
    }
    glEndQuery(GL_TIME_ELAPSED_EXT);
    GLuint64 value = 0;
    // Waits for the result, so the last frame has to be sent to the GPU without a swap or a flush
    // from the application.
    glGetQueryObjectui64vEXT(id, GL_QUERY_RESULT, &value);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    const gles_query *q = record_of(ctx, id);
    ASSERT_NE(q, nullptr);
    /* The frame it began in, the two between and the one it ended in. */
    EXPECT_EQ(q->chunks[0].used, 4 * GLES_QUERY_SAMPLE_WORDS);
    // Read after the result, when the words of the four frames have been written.
    const std::vector<uint64_t> words = stamps_of(q);
    EXPECT_EQ(value, elapsed_of(words));
    // The helper accepts pairs with equal start and end, so a sum of 0 would pass the comparison
    // above; this rules it out.
    EXPECT_GT(value, 0u);
}
