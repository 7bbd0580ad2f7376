/* Transform feedback objects: names and binding, begin, pause, resume and
 * end with their checks, the buffer bindings the objects hold, and the
 * draw-time mode and space checks. The program side is a linked program's
 * result as the link hands it over (its stages, capture buffers and
 * strides), made current on the context. */
#include <functional>

#include "gles/tests/gles_test_util.h"

namespace {

// Drives transform feedback through public GL calls, then compares the GL error and the driver's
// own state with what each step should leave. SetUp takes a context from the base fixture;
// use_program makes a hand-built link result current on it, and capture_buffer supplies the
// storage, so no shader is compiled. Begin, pause, resume and end act on the object in
// ctx->xfb.bound, and gles_xfb_check_draw is called directly where a draw would call it. Tests may
// finish with a capture running, because TearDown ends the one on the bound object.
class gles_xfb_test : public gles_two_contexts_test {
public:
    gles_context *ctx = nullptr;
    GLuint program = 0;
    GLuint buffer = 0;

protected:
    void SetUp() override
    {
        gles_two_contexts_test::SetUp();
        ctx = current(3);
    }
    void TearDown() override
    {
        // GL calls act on the current context, so ctx must be current again before the capture on
        // its bound object can be ended. This has to precede the base TearDown, while ctx is still
        // usable.
        gles_test_set_current_context(ctx);
        if (ctx->xfb.bound->active)
            glEndTransformFeedback();
        gles_two_contexts_test::TearDown();
    }
    /* A current program with a vertex stage whose varyings go to `buffers`
     * buffers, `stride` bytes per vertex each. */
    gles_program_instance *use_program(uint32_t buffers, uint32_t stride, bool vertex = true)
    {
        program = glCreateProgram();
        gles_program_instance *instance = gles_program_instance_lookup(ctx, program, 1);
        EXPECT_NE(instance, nullptr);
        gles_program_link_result *result = new gles_program_link_result();
        // The deleter casts the refcount pointer straight back to the result, which works only
        // while ref is the first member of gles_program_link_result.
        cutils_refcount_init(&result->ref, [](cutils_refcount *ref) {
            delete reinterpret_cast<gles_program_link_result *>(ref);
        });
        result->stage_mask = (vertex ? 1u << GLES_STAGE_VERTEX : 0u) | 1u << GLES_STAGE_FRAGMENT;
        result->xfb_buffer_count = buffers;
        // Every stride entry is filled, including those past `buffers`, so xfb_buffer_count alone
        // tells how many are in use.
        for (uint32_t &s : result->xfb_strides)
            s = stride;
        // Two pointers keep this result, instance->link_result and ctx->program.current_result,
        // and each needs its own reference. Without this retain the first release could free it
        // under the other.
        cutils_refcount_retain(&result->ref);
        instance->link_result = result;
        ctx->program.current = instance; /* takes the lookup's reference */
        ctx->program.current_result = result;
        return instance;
    }
    /* A buffer of `size` bytes bound whole to capture binding 0. */
    void capture_buffer(GLsizeiptr size)
    {
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
        glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, size, nullptr, GL_STREAM_DRAW);
        // Binding 0 belongs to the transform feedback object bound at this moment, so a test that
        // binds another object afterwards doesn't see this buffer there.
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer);
    }
    static GLint get(GLenum pname)
    {
        // Starts at -1 so that a query which fails and writes nothing can't pass for 0 or
        // GL_FALSE.
        GLint value = -1;
        glGetIntegerv(pname, &value);
        return value;
    }
};

} // namespace

// Runs each case against one shared program and buffer, starting with the default object bound and
// no error pending. A case may leave a capture active or paused, but must undo any other change to
// the shared state.
TEST_F(gles_xfb_test, capture_rules)
{
    struct step_case {
        const char *what;
        std::function<void(gles_xfb_test &, const GLuint *)> run; /* two generated names */
        // Pairs the GL error with a number that separates cases sharing a GL error: beginning
        // twice gives 221, ending while inactive 222.
        gles_test_error error;
    };
    const step_case cases[] = {
        { "line strip", [](gles_xfb_test &, const GLuint *) { glBeginTransformFeedback(GL_LINE_STRIP); },
          err(GLES_INVALID_ENUM, 219) },
        { "fan during a triangle capture",
          [](gles_xfb_test &t, const GLuint *) {
              glBeginTransformFeedback(GL_TRIANGLES);
              // Fans and strips both decompose into triangles, so a GL_TRIANGLES capture accepts
              // them. The vertex count of 0 keeps buffer space out of the mode check.
              EXPECT_EQ(gles_xfb_check_draw(t.ctx, GL_TRIANGLE_FAN, 0), 1);
              EXPECT_EQ(gles_xfb_check_draw(t.ctx, GL_TRIANGLE_STRIP, 0), 1);
              gles_xfb_check_draw(t.ctx, GL_LINES, 0);
          },
          err(GLES_INVALID_OPERATION, 226) },
        { "points need points",
          [](gles_xfb_test &t, const GLuint *) {
              glBeginTransformFeedback(GL_POINTS);
              gles_xfb_check_draw(t.ctx, GL_TRIANGLES, 0);
          },
          err(GLES_INVALID_OPERATION, 226) },
        { "deleting a list with a paused active object",
          [](gles_xfb_test &, const GLuint *n) {
              // A generated name becomes an object only once bound, so n[0] is bound first;
              // otherwise glIsTransformFeedback would return GL_FALSE even if the delete had left
              // it alone. The idle n[0] comes before the active n[1] in the list, which shows that
              // the whole list is checked before anything is deleted.
              glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, n[0]);
              glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, n[1]);
              glBeginTransformFeedback(GL_POINTS);
              glPauseTransformFeedback();
              glDeleteTransformFeedbacks(2, n);
              EXPECT_EQ(glIsTransformFeedback(n[0]), GL_TRUE) << "nothing is deleted";
          },
          err(GLES_INVALID_OPERATION, 213) },
        { "binding while paused",
          [](gles_xfb_test &, const GLuint *n) {
              glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, n[0]);
              glBeginTransformFeedback(GL_POINTS);
              glPauseTransformFeedback();
              glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, n[1]);
              // Active and paused state belongs to the object: n[1] reads inactive while n[0]
              // keeps its paused capture, ready to resume once bound again.
              EXPECT_EQ(get(GL_TRANSFORM_FEEDBACK_BINDING), (GLint)n[1]);
              EXPECT_EQ(get(GL_TRANSFORM_FEEDBACK_ACTIVE), GL_FALSE);
              glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, n[0]);
              EXPECT_EQ(get(GL_TRANSFORM_FEEDBACK_PAUSED), GL_TRUE);
              glResumeTransformFeedback();
          },
          no_error },
        { "binding while active",
          [](gles_xfb_test &, const GLuint *n) {
              glBeginTransformFeedback(GL_POINTS);
              glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, n[0]);
          },
          err(GLES_INVALID_OPERATION, 218) },
        { "resume after relinking the capture program",
          [](gles_xfb_test &t, const GLuint *) {
              glBeginTransformFeedback(GL_TRIANGLES);
              glPauseTransformFeedback();
              // Raising the program's version stands in for a relink. The capture must be paused
              // first, or resume would stop at the not-paused error, 224.
              __atomic_add_fetch(&gles_program_of(t.ctx->program.current)->base.version, 1, __ATOMIC_ACQ_REL);
              glResumeTransformFeedback();
          },
          err(GLES_INVALID_OPERATION, 230) },
        { "buffer binding while active",
          [](gles_xfb_test &t, const GLuint *) {
              glBeginTransformFeedback(GL_POINTS);
              // This buffer is already at binding 0, so even a rebind that changes nothing is
              // refused during a capture.
              glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, t.buffer);
          },
          err(GLES_INVALID_OPERATION, 214) },
        { "target", [](gles_xfb_test &, const GLuint *n) { glBindTransformFeedback(GL_ARRAY_BUFFER, n[0]); },
          err(GLES_INVALID_ENUM, 216) },
        { "never generated",
          [](gles_xfb_test &, const GLuint *) { glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 4242); },
          err(GLES_INVALID_OPERATION, 147) },
        { "begin twice",
          [](gles_xfb_test &, const GLuint *) {
              glBeginTransformFeedback(GL_POINTS);
              glBeginTransformFeedback(GL_POINTS);
          },
          err(GLES_INVALID_OPERATION, 221) },
        { "end while inactive", [](gles_xfb_test &, const GLuint *) { glEndTransformFeedback(); },
          err(GLES_INVALID_OPERATION, 222) },
        { "pause while inactive", [](gles_xfb_test &, const GLuint *) { glPauseTransformFeedback(); },
          err(GLES_INVALID_OPERATION, 223) },
        { "resume while not paused",
          [](gles_xfb_test &, const GLuint *) {
              glBeginTransformFeedback(GL_POINTS);
              glResumeTransformFeedback();
          },
          err(GLES_INVALID_OPERATION, 224) },
        { "pause twice",
          [](gles_xfb_test &, const GLuint *) {
              glBeginTransformFeedback(GL_POINTS);
              glPauseTransformFeedback();
              glPauseTransformFeedback();
          },
          err(GLES_INVALID_OPERATION, 223) },
        { "no vertex stage",
          [](gles_xfb_test &t, const GLuint *) {
              t.ctx->program.current_result->stage_mask = 1u << GLES_STAGE_FRAGMENT;
              glBeginTransformFeedback(GL_POINTS);
              // Later cases share this link result, so the vertex stage goes back before the case
              // returns.
              t.ctx->program.current_result->stage_mask |= 1u << GLES_STAGE_VERTEX;
          },
          err(GLES_INVALID_OPERATION, 231) },
        { "negative count", [](gles_xfb_test &, const GLuint *) { glGenTransformFeedbacks(-1, nullptr); },
          err(GLES_INVALID_VALUE, 64) },
        { "no input", [](gles_xfb_test &, const GLuint *) { glDeleteTransformFeedbacks(1, nullptr); },
          err(GLES_INVALID_VALUE, 59) },
    };
    use_program(1, 16);
    capture_buffer(256);
    for (const step_case &c : cases) {
        GLuint names[2] = {};
        glGenTransformFeedbacks(2, names);
        // An error left by the setup would be mistaken for the case's own, so the test stops here.
        ASSERT_EQ(take_error(ctx), no_error) << c.what;
        c.run(*this, names);
        EXPECT_EQ(take_error(ctx), c.error) << c.what;
        /* Whatever the case left: end it, go back to the default object. */
        if (ctx->xfb.bound->active)
            glEndTransformFeedback();
        // Binding away from an active, unpaused object is refused with 218, hence the end just
        // before. The loop then visits both names, since a paused capture can sit on an object
        // that is no longer bound, and ends it so that the delete can succeed.
        glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0);
        for (GLuint n : names) {
            glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, n);
            if (ctx->xfb.bound->active)
                glEndTransformFeedback();
        }
        glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0);
        glDeleteTransformFeedbacks(2, names);
        EXPECT_EQ(take_error(ctx), no_error) << c.what;
        // After cleanup the draw flag is clear and the program's use count is back to 0, so each
        // begin was matched by an end and nothing leaks into the next case.
        EXPECT_EQ(ctx->draw_flags & GLES_DRAW_FLAG_XFB_ACTIVE, 0u) << c.what;
        EXPECT_EQ(ctx->program.current->xfb_use, 0u) << c.what;
    }
}

TEST_F(gles_xfb_test, objects_hold_their_bindings_and_the_default_comes_back)
{
    capture_buffer(64);
    GLuint names[1] = {};
    glGenTransformFeedbacks(1, names);
    EXPECT_EQ(glIsTransformFeedback(names[0]), GL_FALSE); /* generated, never bound */
    glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, names[0]);
    EXPECT_EQ(glIsTransformFeedback(names[0]), GL_TRUE);
    /* A fresh object binds nothing; the default keeps its own. */
    EXPECT_EQ(get(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING), 0);
    GLint bound = -1;
    glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 0, &bound);
    EXPECT_EQ(bound, 0);
    // The range ends at 16 + 32 = 48, inside the 64-byte buffer. Index 2 is untouched on the
    // default object, which the check after the delete relies on.
    glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 2, buffer, 16, 32);
    GLint64 start = -1, size = -1;
    glGetInteger64i_v(GL_TRANSFORM_FEEDBACK_BUFFER_START, 2, &start);
    glGetInteger64i_v(GL_TRANSFORM_FEEDBACK_BUFFER_SIZE, 2, &size);
    EXPECT_EQ(start, 16);
    EXPECT_EQ(size, 32);

    /* Deleting the bound object rebinds the default with its bindings. */
    glDeleteTransformFeedbacks(1, names);
    EXPECT_EQ(get(GL_TRANSFORM_FEEDBACK_BINDING), 0);
    EXPECT_EQ(get(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING), (GLint)buffer);
    glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 0, &bound);
    EXPECT_EQ(bound, (GLint)buffer);
    // Index 2 was set on the deleted object only, so reading 0 shows its bindings weren't carried
    // over to the default.
    glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 2, &bound);
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(glIsTransformFeedback(names[0]), GL_FALSE);

    /* Deleting the buffer empties the bound object's bindings. */
    glDeleteBuffers(1, &buffer);
    glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 0, &bound);
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(take_error(ctx), no_error);
}

TEST_F(gles_xfb_test, a_whole_buffer_binding_reads_size_0_and_captures_the_current_storage)
{
    gles_program_instance *instance = use_program(1, 16);
    capture_buffer(64);
    GLint64 size = -1;
    glGetInteger64i_v(GL_TRANSFORM_FEEDBACK_BUFFER_SIZE, 0, &size);
    EXPECT_EQ(size, 0);
    // Storage grows from 64 to 320 bytes after the bind. The record must show 320, so a
    // whole-buffer binding takes its size at begin, not at bind.
    glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 320, nullptr, GL_STREAM_DRAW);
    glBeginTransformFeedback(GL_TRIANGLES);
    ASSERT_EQ(take_error(ctx), no_error);
    EXPECT_EQ(get(GL_TRANSFORM_FEEDBACK_ACTIVE), GL_TRUE);
    EXPECT_NE(ctx->draw_flags & GLES_DRAW_FLAG_XFB_ACTIVE, 0u);
    const gles_transform_feedback *x = ctx->xfb.bound;
    EXPECT_EQ(x->records.buffers[0].size, 320u);
    EXPECT_NE(x->records.buffers[0].address, 0u);
    // The aligned address is the address rounded down to 64 bytes: 0x1050 would give 0x1040.
    EXPECT_EQ(x->records.buffers[0].aligned_address, x->records.buffers[0].address & ~63ull);
    EXPECT_EQ(ctx->draw_state.xfb, &x->records);
    EXPECT_EQ(instance->xfb_use, 1u);

    /* 320 bytes hold 20 vertices of 16 bytes: more sets the overflow flag. */
    EXPECT_EQ(gles_xfb_check_draw(ctx, GL_TRIANGLES, 18), 1);
    EXPECT_EQ(cstate_get_xfb_flag(&ctx->draw_state), 0u);
    // 18 vertices need 288 bytes and fit; 21 need 336 and don't. The check still returns 1, so
    // running out of space lets the draw go on and only raises the flag.
    EXPECT_EQ(gles_xfb_check_draw(ctx, GL_TRIANGLES, 21), 1);
    EXPECT_EQ(cstate_get_xfb_flag(&ctx->draw_state), 1u);

    glPauseTransformFeedback();
    // Pausing detaches the records from the draw state, and resuming attaches the same ones again,
    // still held by the object.
    EXPECT_EQ(ctx->draw_state.xfb, nullptr);
    EXPECT_EQ(ctx->draw_flags & GLES_DRAW_FLAG_XFB_ACTIVE, 0u);
    glResumeTransformFeedback();
    EXPECT_EQ(ctx->draw_state.xfb, &x->records);
    glEndTransformFeedback();
    EXPECT_EQ(ctx->draw_state.xfb, nullptr);
    EXPECT_EQ(instance->xfb_use, 0u);
    EXPECT_EQ(take_error(ctx), no_error);
}

TEST_F(gles_xfb_test, an_output_without_a_buffer_cannot_be_captured)
{
    use_program(2, 16); /* separate capture into two buffers, only one bound */
    capture_buffer(64);
    glBeginTransformFeedback(GL_POINTS);
    ASSERT_EQ(take_error(ctx), no_error);
    // Begin accepts the empty second binding; the draw check refuses it, returning 0 with error
    // 227, once there is a vertex to capture.
    EXPECT_EQ(gles_xfb_check_draw(ctx, GL_POINTS, 1), 0);
    EXPECT_EQ(take_error(ctx), err(GLES_INVALID_OPERATION, 227));
    EXPECT_EQ(gles_xfb_check_draw(ctx, GL_POINTS, 0), 1); /* the mode alone fits */
}
