/* KHR_debug output: errors reaching it, the filter with its groups and id
 * lists, the message log, the callback, the debug entry points' errors, the
 * state queries and object labels. */
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "common_context/zuno_cctx.h"
#include "gles_test_util.h"
#include "memory/zuno_cmem.h"

namespace {

// One debug message as the callback received it. `collect` appends these to the fixture's `got`,
// and tests compare whole values with `operator==`, so a wrong source, type, id, severity or text
// each makes the comparison fail. The text is an owned copy because the pointer given to a debug
// callback is only valid during the call.
struct message {
    GLenum source;
    GLenum type;
    GLuint id;
    GLenum severity;
    std::string text;
    bool operator==(const message &o) const
    {
        return source == o.source && type == o.type && id == o.id && severity == o.severity &&
               text == o.text;
    }
};

// Lets googletest print a readable message when a comparison fails. The enums are shown in hex, as
// in the GL headers, and the id in decimal; the stream is switched back to decimal before the text
// so that later output is not left in hex.
std::ostream &operator<<(std::ostream &os, const message &m)
{
    return os << std::hex << "{0x" << m.source << ", 0x" << m.type << ", " << std::dec << m.id
              << ", 0x" << std::hex << m.severity << std::dec << ", \"" << m.text << "\"}";
}

// The callback registered by `SetUp`. The user pointer is the address of the vector to fill, so a
// test may only register it with a `std::vector<message>` that outlives the registration.
void GL_APIENTRY collect(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length,
                         const GLchar *text, const void *user)
{
    auto *out = static_cast<std::vector<message> *>(const_cast<void *>(user));
    /* The text is NUL-terminated at exactly the length handed over. */
    EXPECT_EQ(strlen(text), (size_t)length);
    out->push_back({ source, type, id, severity, std::string(text, (size_t)length) });
}

/* A current ES 3.x debug context with a common-context heap, whose debug
 * messages `got` collects. */
class gles_debug : public gles_test {
protected:
    // The common context owns the heap that the GL context allocates from, so it has to be set up
    // before `t` and torn down after it.
    cctx_context *cctx = nullptr;
    std::unique_ptr<gles_test_context> t;
    std::vector<message> got;
    // Number of live heap blocks before the GL context exists. `TearDown` expects exactly this
    // number again.
    uint32_t blocks_before = 0;

    // The order matters: the heap must be ready before the count is taken, the context needs its
    // heap before it allocates, and it must be current before `glDebugMessageCallback`, which
    // works on the current context.
    void SetUp() override
    {
        gles_test::SetUp();
        cctx = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
        ASSERT_NE(cctx, nullptr);
        cmem_cctx_channels_init(cctx);
        ASSERT_EQ(cmem_cctx_init(cctx), 1);
        blocks_before = gles_test_live_blocks(heap());
        t.reset(new gles_test_context(GLES_API_ES2));
        t->ctx.heap = heap();
        gles_test_set_current_context(&t->ctx);
        glDebugMessageCallback(collect, &got);
        // Allocation failure is switched off here, so a test that wants one arms it after the
        // fixture is complete.
        glesp_debug_fail_alloc = 0;
    }

    // Runs even when an assertion in `SetUp` stopped it halfway, hence the null check on `cctx`.
    // The GL context goes first: destroying it must release its filter nodes, and only then does
    // the block count show a leak. The heap is terminated last because the count still reads it.
    void TearDown() override
    {
        glesp_debug_fail_alloc = 0;
        t.reset();
        if (cctx != nullptr) {
            EXPECT_EQ(gles_test_live_blocks(heap()), blocks_before) << "filter nodes or labels leaked";
            cmem_cctx_term(cctx);
            free(cctx);
        }
        gles_test::TearDown();
    }

    cmem_heap *heap() { return &cctx->mem.default_heap; }
    gles_context &ctx() { return t->ctx; }
    gles_test_error recorded() { return gles_test_recorded(t->ctx); }
    /* The recorded error, cleared. */
    gles_test_error take_error()
    {
        gles_test_error e = recorded();
        gles_get_error(&t->ctx);
        return e;
    }
    /* Delivered an application message of this type, id and severity? */
    bool delivered(GLenum source, GLenum type, GLuint id, GLenum severity)
    {
        got.clear();
        glDebugMessageInsert(source, type, id, severity, -1, "m");
        return got.size() == 1;
    }
};

// Builds the text expected for a driver error: type name, one colon, entry point, two colons, then
// the message table's text. For id 253 and `glPopDebugGroupKHR` this gives
// "Error:glPopDebugGroupKHR::debug group stack underflow".
std::string error_text(const char *entry, uint32_t id)
{
    return std::string("Error:") + entry + "::" + gles_get_error_message(id);
}

// Driver errors are expected with the API source, the error type and HIGH severity; only the entry
// point and the message id vary.
const message api_error(const char *entry, uint32_t id)
{
    return { GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR, id, GL_DEBUG_SEVERITY_HIGH,
             error_text(entry, id) };
}

/* ---- Errors reach debug output ---- */

TEST_F(gles_debug, errors_arrive_with_their_id_and_entry_point)
{
    // The entry point sets its own name for the message, including the KHR suffix, whereas the
    // direct `gles_set_error` call below depends on the `entrypoint_id` set by hand.
    glPopDebugGroupKHR(); /* at depth 1 */
    ctx().entrypoint_id = GLES_ID_glEnable;
    gles_set_error(&ctx(), GLES_INVALID_ENUM, 50); /* not recorded: the first error stays */
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], api_error("glPopDebugGroupKHR", 253));
    EXPECT_EQ(got[0].text, "Error:glPopDebugGroupKHR::debug group stack underflow");
    EXPECT_EQ(got[1], api_error("glEnable", 50));
    // Both errors were delivered although only the first is recorded: debug output does not depend
    // on whether the error slot was free.
    EXPECT_EQ(glGetError(), (GLenum)GL_STACK_UNDERFLOW);

    /* Without an entry point the name is empty. */
    got.clear();
    ctx().entrypoint_id = 0;
    gles_set_error(&ctx(), GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "Error:::failed to allocate CPU memory");
}

TEST_F(gles_debug, a_disabled_error_id_is_recorded_but_not_delivered)
{
    const GLuint id = 50;
    // A call with an id list must name one source and one type and leave the severity as
    // `GL_DONT_CARE`; other combinations give error 249, as tested further down.
    glDebugMessageControl(GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR, GL_DONT_CARE, 1, &id,
                          GL_FALSE);
    ctx().entrypoint_id = GLES_ID_glEnable;
    gles_set_error(&ctx(), GLES_INVALID_ENUM, 50);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(glGetError(), (GLenum)GL_INVALID_ENUM);

    // The slot was emptied by `glGetError` just above, so this error with message id 11 is
    // recorded and stays there until the check after the first pop.
    gles_set_error(&ctx(), GLES_INVALID_ENUM, 11); /* other ids still come */
    EXPECT_EQ(got.size(), 1u);

    /* All API errors off: the debug functions' own errors are filtered too. */
    got.clear();
    // With a count of 0 the call works on the whole category instead of single ids, here API
    // errors of HIGH severity, which is the category that every error checked in this test belongs
    // to.
    glDebugMessageControl(GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR, GL_DEBUG_SEVERITY_HIGH, 0,
                          nullptr, GL_FALSE);
    glPopDebugGroup();
    EXPECT_TRUE(got.empty());
    // Still the earlier error with id 11: the first pop's underflow found the slot occupied. Once
    // it is cleared, the second pop records its own error 253, which shows that filtering affects
    // delivery only.
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 11 }));
    glPopDebugGroup();
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_STACK_UNDERFLOW, 253 }));

    glDebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DONT_CARE, 0, nullptr, GL_TRUE);
    glPopDebugGroup();
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(gles_debug, output_off_delivers_nothing_and_insert_checks_nothing)
{
    /* A context created without the debug flag. */
    ctx().debug = 0;
    // Initialising again makes the state depend on the cleared `debug` flag. It also drops the
    // callback, so that is registered again; otherwise an empty `got` would prove nothing.
    glesp_debug_init(&ctx());
    glDebugMessageCallback(collect, &got);
    EXPECT_EQ(ctx().capabilities & GLES_CAP_DEBUG_OUTPUT, 0u);

    // The API source is not allowed in an insert and gives error 246 when output is on. With
    // output off the call returns before its arguments are checked, so no error is recorded.
    glDebugMessageInsert(GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR, 1, GL_DEBUG_SEVERITY_HIGH, -1,
                         "bad source");
    EXPECT_EQ(recorded(), (gles_test_error{ 0, 0 }));
    glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_MARKER, 1,
                         GL_DEBUG_SEVERITY_HIGH, -1, "good");
    // Groups keep working while output is off. The first pop succeeds because the push really
    // added a level, and only the second one underflows.
    glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 1, -1, "group");
    glPopDebugGroup();
    glPopDebugGroup(); /* the error is recorded, not delivered */
    EXPECT_EQ(recorded(), (gles_test_error{ GLES_STACK_UNDERFLOW, 253 }));
    EXPECT_TRUE(got.empty());

    /* Turning output on (as glEnable does) brings everything back. */
    ctx().capabilities |= GLES_CAP_DEBUG_OUTPUT;
    glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_MARKER, 1,
                         GL_DEBUG_SEVERITY_HIGH, -1, "good");
    EXPECT_EQ(got.size(), 1u);
}

/* ---- The filter ---- */

struct control_call {
    GLenum source, type, severity;
    std::vector<GLuint> ids;
    GLboolean enabled;
};
// One application message to insert and whether it should arrive. Unlike in `control_call`, the id
// stands before the severity, matching the argument order of `glDebugMessageInsert`.
struct probe {
    GLenum source, type;
    GLuint id;
    GLenum severity;
    bool delivered;
};
// A row of the filter table: the calls are made in order on a freshly initialised filter, then
// each probe is tried against the result. `what` names the row in failure output.
struct filter_case {
    const char *what;
    std::vector<control_call> calls;
    std::vector<probe> probes;
};

const GLenum APP = GL_DEBUG_SOURCE_APPLICATION, THIRD = GL_DEBUG_SOURCE_THIRD_PARTY;
const GLenum ANY = GL_DONT_CARE;
const GLenum HIGH = GL_DEBUG_SEVERITY_HIGH, MEDIUM = GL_DEBUG_SEVERITY_MEDIUM,
             LOW = GL_DEBUG_SEVERITY_LOW, NOTE = GL_DEBUG_SEVERITY_NOTIFICATION;
const GLenum MARKER = GL_DEBUG_TYPE_MARKER, OTHER = GL_DEBUG_TYPE_OTHER,
             PERF = GL_DEBUG_TYPE_PERFORMANCE, ERR = GL_DEBUG_TYPE_ERROR;

// An id named in a call gets a node with its own severity bits, which decides instead of the
// category mask. Example, "severity changes reach the id nodes": enabling id 9 turns on all its
// severities, even LOW, which is off by default. Switching HIGH off for the type then also clears
// HIGH in the node, so id 9 is dropped at HIGH but still arrives at MEDIUM and LOW.
const filter_case filter_cases[] = {
    { "defaults: LOW is off",
      {},
      { { APP, OTHER, 1, HIGH, true }, { APP, MARKER, 1, NOTE, true },
        { THIRD, PERF, 1, MEDIUM, true }, { APP, OTHER, 1, LOW, false },
        { THIRD, ERR, 1, LOW, false } } },
    { "LOW turned on for one source",
      { { APP, ANY, LOW, {}, GL_TRUE } },
      { { APP, OTHER, 1, LOW, true }, { APP, MARKER, 2, LOW, true }, { THIRD, OTHER, 1, LOW, false } } },
    { "everything off",
      { { ANY, ANY, ANY, {}, GL_FALSE } },
      { { APP, OTHER, 1, HIGH, false }, { THIRD, MARKER, 1, NOTE, false } } },
    { "one type of one source off",
      { { APP, MARKER, ANY, {}, GL_FALSE } },
      { { APP, MARKER, 1, HIGH, false }, { APP, OTHER, 1, HIGH, true },
        { THIRD, MARKER, 1, HIGH, true } } },
    { "one severity of one source off",
      { { THIRD, ANY, MEDIUM, {}, GL_FALSE } },
      { { THIRD, OTHER, 1, MEDIUM, false }, { THIRD, OTHER, 1, HIGH, true },
        { APP, OTHER, 1, MEDIUM, true } } },
    { "an id off for one type",
      { { APP, OTHER, ANY, { 5 }, GL_FALSE } },
      { { APP, OTHER, 5, HIGH, false }, { APP, OTHER, 6, HIGH, true },
        { APP, MARKER, 5, HIGH, true }, { THIRD, OTHER, 5, HIGH, true } } },
    { "an explicitly enabled id beats the category mask",
      { { APP, ANY, ANY, {}, GL_FALSE }, { APP, MARKER, ANY, { 7 }, GL_TRUE } },
      { { APP, MARKER, 7, NOTE, true }, { APP, MARKER, 7, LOW, true },
        { APP, MARKER, 8, NOTE, false }, { APP, OTHER, 7, NOTE, false } } },
    { "disabling a source afterwards clears the severities of its id nodes",
      { { THIRD, OTHER, ANY, { 3 }, GL_TRUE }, { THIRD, ANY, ANY, {}, GL_FALSE } },
      /* the severity bits of the node went with the source */
      { { THIRD, OTHER, 3, HIGH, false } } },
    { "severity changes reach the id nodes, explicit bits stay",
      { { APP, OTHER, ANY, { 9 }, GL_TRUE }, { APP, OTHER, HIGH, {}, GL_FALSE } },
      { { APP, OTHER, 9, HIGH, false }, { APP, OTHER, 9, MEDIUM, true }, { APP, OTHER, 9, LOW, true } } },
    { "re-enabling an id",
      { { APP, OTHER, ANY, { 4, 5 }, GL_FALSE }, { APP, OTHER, ANY, { 4 }, GL_TRUE } },
      { { APP, OTHER, 4, HIGH, true }, { APP, OTHER, 5, HIGH, false } } },
    /* An insert with GL_DONT_CARE needs every combination it stands for and
     * is filtered by id and delivered as its lowest type and HIGH. */
    { "GL_DONT_CARE type and severity in an insert",
      {},
      { { APP, ANY, 1, HIGH, true }, { APP, OTHER, 1, ANY, false } } },
    { "GL_DONT_CARE severity with LOW on",
      { { APP, ANY, LOW, {}, GL_TRUE } },
      { { APP, OTHER, 1, ANY, true } } },
    { "ids of the API source only touch API errors",
      { { GL_DEBUG_SOURCE_API, OTHER, ANY, { 1 }, GL_FALSE } },
      { { APP, OTHER, 1, HIGH, true } } },
};

TEST_F(gles_debug, filter_combinations)
{
    for (const filter_case &c : filter_cases) {
        SCOPED_TRACE(c.what);
        // The old filter is released before the new one is set up. Without this the id nodes of
        // the previous row would be lost and show up as a leak in `TearDown`.
        glesp_debug_term(&ctx());
        glesp_debug_init(&ctx());
        // `glesp_debug_init` resets the callback to null, so each row has to register it again or
        // its probes would go to the log.
        glDebugMessageCallback(collect, &got);
        for (const control_call &call : c.calls)
            glDebugMessageControl(call.source, call.type, call.severity, (GLsizei)call.ids.size(),
                                  call.ids.empty() ? nullptr : call.ids.data(), call.enabled);
        // Checked before the probes, so that a mistyped row is reported as a rejected call and not
        // as a puzzling filter result.
        ASSERT_EQ(recorded(), (gles_test_error{ 0, 0 }));
        for (const probe &p : c.probes)
            EXPECT_EQ(delivered(p.source, p.type, p.id, p.severity), p.delivered)
                << std::hex << p.source << " " << p.type << " " << std::dec << p.id << " "
                << std::hex << p.severity;
    }
}

TEST_F(gles_debug, inserted_message_arrives_exactly)
{
    // The explicit length wins over the terminator: only the first 5 characters, "hello", are
    // delivered.
    glDebugMessageInsertKHR(GL_DEBUG_SOURCE_THIRD_PARTY, GL_DEBUG_TYPE_PORTABILITY, 42,
                            GL_DEBUG_SEVERITY_MEDIUM, 5, "hello world");
    // A `GL_DONT_CARE` type is accepted in an insert, but the receiver gets a concrete type. It is
    // the lowest one, `GL_DEBUG_TYPE_ERROR`.
    glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DONT_CARE, 43, GL_DEBUG_SEVERITY_HIGH, -1,
                         "any type");
    // With a length of 0 the text pointer is not needed, so null is accepted and an empty text
    // arrives.
    glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_OTHER, 44,
                         GL_DEBUG_SEVERITY_HIGH, 0, nullptr);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (message{ GL_DEBUG_SOURCE_THIRD_PARTY, GL_DEBUG_TYPE_PORTABILITY, 42,
                                GL_DEBUG_SEVERITY_MEDIUM, "hello" }));
    EXPECT_EQ(got[1], (message{ GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_ERROR, 43,
                                GL_DEBUG_SEVERITY_HIGH, "any type" }));
    EXPECT_EQ(got[2].text, "");

    /* The longest message there may be. */
    std::string longest(1023, 'x');
    glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_OTHER, 45,
                         GL_DEBUG_SEVERITY_HIGH, -1, longest.c_str());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].text, longest);
    EXPECT_EQ(recorded(), (gles_test_error{ 0, 0 }));
}

TEST_F(gles_debug, driver_messages_are_formatted_and_cut_to_the_limit)
{
    // Ties an internal type flag to the GL enum the callback sees and to the word that starts the
    // formatted text. Several types share a word: three read "Warning" and four "Information".
    struct type_case { uint32_t bits; GLenum type; const char *name; };
    static const type_case types[] = {
        { GLES_DEBUG_TYPE_ERROR, GL_DEBUG_TYPE_ERROR, "Error" },
        { GLES_DEBUG_TYPE_DEPRECATED_BEHAVIOR, GL_DEBUG_TYPE_DEPRECATED_BEHAVIOR, "Warning" },
        { GLES_DEBUG_TYPE_UNDEFINED_BEHAVIOR, GL_DEBUG_TYPE_UNDEFINED_BEHAVIOR, "Warning" },
        { GLES_DEBUG_TYPE_PORTABILITY, GL_DEBUG_TYPE_PORTABILITY, "Warning" },
        { GLES_DEBUG_TYPE_PERFORMANCE, GL_DEBUG_TYPE_PERFORMANCE, "Performance" },
        { GLES_DEBUG_TYPE_OTHER, GL_DEBUG_TYPE_OTHER, "Information" },
        { GLES_DEBUG_TYPE_MARKER, GL_DEBUG_TYPE_MARKER, "Information" },
        { GLES_DEBUG_TYPE_PUSH_GROUP, GL_DEBUG_TYPE_PUSH_GROUP, "Information" },
        { GLES_DEBUG_TYPE_POP_GROUP, GL_DEBUG_TYPE_POP_GROUP, "Information" },
    };
    // Messages with the API source carry the name of the current entry point, so one is set by
    // hand for these direct calls.
    ctx().entrypoint_id = GLES_ID_glDrawArrays;
    for (const type_case &c : types) {
        got.clear();
        // The length of 4 leaves out "TAIL", so the expected text ends in "text" and shows that
        // the length applies to the caller's part before the prefix is added.
        glesp_debug_message(&ctx(), GLES_DEBUG_SOURCE_API, c.bits, 7,
                            GLES_DEBUG_SEVERITY_MEDIUM, 4, "textTAIL");
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0], (message{ GL_DEBUG_SOURCE_API, c.type, 7, GL_DEBUG_SEVERITY_MEDIUM,
                                    std::string(c.name) + ":glDrawArrays::text" }));
    }
    // `GLES_DEBUG_ANY` has no word of its own. The result is an empty string and not null, so it
    // can be compared or printed directly.
    EXPECT_STREQ(glesp_debug_type_name(GLES_DEBUG_ANY), "");

    /* Other driver sources keep their text as it is. */
    got.clear();
    glesp_debug_message(&ctx(), GLES_DEBUG_SOURCE_SHADER_COMPILER, GLES_DEBUG_TYPE_OTHER, 8,
                        GLES_DEBUG_SEVERITY_HIGH, 3, "abcdef");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (message{ GL_DEBUG_SOURCE_SHADER_COMPILER, GL_DEBUG_TYPE_OTHER, 8,
                                GL_DEBUG_SEVERITY_HIGH, "abc" }));

    /* A formatted text longer than the limit is cut to 1023 characters. */
    got.clear();
    // The text alone is within the limit and only the prefix pushes it over.
    // "Performance:glDrawArrays::" takes 26 characters, which leaves room for 1023 - 26 = 997 of
    // the 'y's; the end is cut off, never the prefix.
    std::string text(1023, 'y');
    glesp_debug_message(&ctx(), GLES_DEBUG_SOURCE_API, GLES_DEBUG_TYPE_PERFORMANCE, 9,
                        GLES_DEBUG_SEVERITY_HIGH, 1023, text.c_str());
    ASSERT_EQ(got.size(), 1u);
    std::string prefix = "Performance:glDrawArrays::";
    EXPECT_EQ(got[0].text, prefix + text.substr(0, 1023 - prefix.size()));
}

/* ---- Errors of the debug entry points ---- */

TEST_F(gles_debug, message_control_rejects_bad_arguments_and_changes_nothing)
{
    const GLuint ids[] = { 1, 2 };
    // One rejected `glDebugMessageControl` call and the error it must record, as GL error and
    // message id.
    struct bad_call {
        GLenum source, type, severity;
        GLsizei count;
        const GLuint *ids;
        gles_test_error error;
    };
    // The first three rows pass an enum of the wrong kind for source, type and severity in turn,
    // the fourth a negative count. The last three give an id list together with a definite
    // severity, an open source or an open type, none of which is allowed.
    const bad_call calls[] = {
        { GL_DEBUG_TYPE_ERROR, ANY, ANY, 0, nullptr, { GLES_INVALID_ENUM, 246 } },
        { ANY, GL_DEBUG_SOURCE_API, ANY, 0, nullptr, { GLES_INVALID_ENUM, 247 } },
        { ANY, ANY, GL_DEBUG_TYPE_ERROR, 0, nullptr, { GLES_INVALID_ENUM, 248 } },
        { ANY, ANY, ANY, -1, nullptr, { GLES_INVALID_VALUE, 17 } },
        { APP, OTHER, HIGH, 2, ids, { GLES_INVALID_OPERATION, 249 } },
        { ANY, OTHER, ANY, 2, ids, { GLES_INVALID_OPERATION, 249 } },
        { APP, ANY, ANY, 2, ids, { GLES_INVALID_OPERATION, 249 } },
    };
    for (const bad_call &c : calls) {
        got.clear();
        glDebugMessageControl(c.source, c.type, c.severity, c.count, c.ids, GL_FALSE);
        EXPECT_EQ(take_error(), c.error);
        EXPECT_EQ(got.size(), 1u); /* the error itself */
        // Each rejected call asked to disable something, several of them everything, so a probe
        // with id 1 that still arrives shows the arguments were checked before the filter was
        // changed.
        EXPECT_TRUE(delivered(APP, OTHER, 1, HIGH)); /* nothing was disabled */
    }
    /* Ids beyond the message table are ignored. */
    const GLuint big = 100000;
    // Enabled API error ids are kept as bits in the group's `message_mask`, 32 to a word. Id
    // 100000 would be bit 0 of word 3125, far past the table, so it has to be skipped before the
    // mask is touched. No error is reported for it.
    glDebugMessageControl(GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR, ANY, 1, &big, GL_FALSE);
    EXPECT_EQ(recorded(), (gles_test_error{ 0, 0 }));
}

TEST_F(gles_debug, insert_rejects_bad_arguments)
{
    // 1024 characters, one more than fits together with the terminator. It is tried both with an
    // explicit length and with -1, where the length has to be measured.
    std::string too_long(1024, 'z');
    struct bad_insert {
        GLenum source, type, severity;
        GLsizei length;
        const char *text;
        gles_test_error error;
    };
    // Inserts are stricter than `glDebugMessageControl` about the source: `GL_DONT_CARE` is
    // refused, and so is the API source, which is reserved for the driver.
    const bad_insert inserts[] = {
        { GL_DEBUG_SOURCE_API, OTHER, HIGH, -1, "m", { GLES_INVALID_ENUM, 246 } },
        { ANY, OTHER, HIGH, -1, "m", { GLES_INVALID_ENUM, 246 } },
        { APP, GL_DEBUG_SOURCE_API, HIGH, -1, "m", { GLES_INVALID_ENUM, 247 } },
        { APP, OTHER, GL_DEBUG_TYPE_ERROR, -1, "m", { GLES_INVALID_ENUM, 248 } },
        { APP, OTHER, HIGH, 1024, too_long.c_str(), { GLES_INVALID_VALUE, 250 } },
        { APP, OTHER, HIGH, -1, too_long.c_str(), { GLES_INVALID_VALUE, 250 } },
    };
    for (const bad_insert &c : inserts) {
        got.clear();
        glDebugMessageInsert(c.source, c.type, 1, c.severity, c.length, c.text);
        EXPECT_EQ(take_error(), c.error);
        // Exactly one message means the rejected text itself was not sent. The checks below make
        // sure that the one received is the driver's error report.
        ASSERT_EQ(got.size(), 1u); /* only the error */
        EXPECT_EQ(got[0].source, (GLenum)GL_DEBUG_SOURCE_API);
        EXPECT_EQ(got[0].text, error_text("glDebugMessageInsert", c.error.message));
    }
}

/* ---- The message log ---- */

TEST_F(gles_debug, log_keeps_256_drops_the_rest_and_reads_oldest_first)
{
    // Without a callback, messages go to the log instead.
    glDebugMessageCallback(nullptr, nullptr);
    EXPECT_EQ(glesp_debug_get_logged_count(&ctx()), 0u);
    EXPECT_EQ(glesp_debug_get_next_length(&ctx()), 0u);
    // One more than the log holds. The last message, id 256, is dropped without an error, and the
    // older ones are kept rather than overwritten.
    for (GLuint id = 0; id < 257; ++id) {
        std::string text = "message " + std::to_string(id);
        glDebugMessageInsert(APP, MARKER, id, NOTE, -1, text.c_str());
    }
    EXPECT_EQ(glesp_debug_get_logged_count(&ctx()), 256u);
    // The next length is that of the oldest message and includes the terminator: "message 0" has 9
    // characters, so 10 is reported. The `length` returned by the read below counts the same way.
    EXPECT_EQ(glesp_debug_get_next_length(&ctx()), strlen("message 0") + 1);

    GLenum source = 0, type = 0, severity = 0;
    GLuint id = 99;
    GLsizei length = 0;
    char text[64];
    EXPECT_EQ(glGetDebugMessageLog(1, sizeof(text), &source, &type, &id, &severity, &length, text),
              1u);
    EXPECT_EQ(source, (GLenum)APP);
    EXPECT_EQ(type, (GLenum)MARKER);
    EXPECT_EQ(severity, (GLenum)NOTE);
    EXPECT_EQ(id, 0u);
    EXPECT_STREQ(text, "message 0");
    EXPECT_EQ(length, 10);
    // Reading removes a message from the log, which is what frees the place used next.
    EXPECT_EQ(glesp_debug_get_logged_count(&ctx()), 255u);

    /* One place is free again: the next message is kept, then the log is
     * full once more. */
    glDebugMessageInsert(APP, MARKER, 1000, NOTE, -1, "late");
    glDebugMessageInsert(APP, MARKER, 1001, NOTE, -1, "dropped");
    EXPECT_EQ(glesp_debug_get_logged_count(&ctx()), 256u);

    std::vector<GLuint> ids(300);
    std::vector<GLsizei> lengths(300);
    // 16 bytes per message is more than needed: the longest text, "message 255", takes 12 with its
    // terminator. The read is therefore limited by the number of messages, not by the buffer.
    std::vector<char> all(256 * 16);
    // Asks for 300 messages but gets the 256 present. Arrays passed as null are skipped, while the
    // others are still filled.
    EXPECT_EQ(glGetDebugMessageLogKHR(300, (GLsizei)all.size(), nullptr, nullptr, ids.data(),
                                      nullptr, lengths.data(), all.data()),
              256u);
    // The texts lie one after another in the buffer, each with its own terminator, so stepping by
    // the returned length reaches the next one. Message 0 was read earlier, so index i holds
    // "message i+1".
    const char *at = all.data();
    for (GLuint i = 0; i < 255; ++i) {
        std::string want = "message " + std::to_string(i + 1);
        EXPECT_EQ(ids[i], i + 1);
        EXPECT_EQ(std::string(at), want);
        EXPECT_EQ(lengths[i], (GLsizei)want.size() + 1);
        at += lengths[i];
    }
    // "late" was stored in the place freed by message 0, yet it comes out last: the order follows
    // arrival, not the position in storage.
    EXPECT_EQ(ids[255], 1000u);
    EXPECT_STREQ(at, "late");
    EXPECT_EQ(glesp_debug_get_logged_count(&ctx()), 0u);
    EXPECT_EQ(glGetDebugMessageLog(5, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST_F(gles_debug, log_read_stops_where_the_buffer_ends)
{
    glDebugMessageCallback(nullptr, nullptr);
    glDebugMessageInsert(APP, OTHER, 1, HIGH, -1, "aaaa");
    glDebugMessageInsert(APP, OTHER, 2, HIGH, -1, "bbbbbb");
    glDebugMessageInsert(APP, OTHER, 3, HIGH, -1, "cc");

    char buf[12];
    memset(buf, '#', sizeof(buf));
    GLsizei lengths[3] = {};
    /* "aaaa\0" fits, "bbbbbb\0" does not: the read stops there. */
    EXPECT_EQ(glGetDebugMessageLog(3, 11, nullptr, nullptr, nullptr, nullptr, lengths, buf), 1u);
    EXPECT_STREQ(buf, "aaaa");
    EXPECT_EQ(buf[5], '#');
    EXPECT_EQ(lengths[0], 5);
    // The message that did not fit stays at the head of the log for the next read, with its 6
    // characters and terminator.
    EXPECT_EQ(glesp_debug_get_next_length(&ctx()), 7u);

    /* Without a buffer only the arrays are filled, whatever the size. */
    GLuint ids[3] = {};
    // A size of 0 would stop a read into a buffer at once. With a null buffer the size is ignored,
    // and both remaining messages are returned and removed, which leaves the log empty for the
    // next step.
    EXPECT_EQ(glGetDebugMessageLog(3, 0, nullptr, nullptr, ids, nullptr, lengths, nullptr), 2u);
    EXPECT_EQ(ids[0], 2u);
    EXPECT_EQ(ids[1], 3u);
    EXPECT_EQ(lengths[1], 3);

    /* A negative size with a buffer is an error, and the error is logged. */
    EXPECT_EQ(glGetDebugMessageLog(1, -1, nullptr, nullptr, nullptr, nullptr, nullptr, buf), 0u);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 40 }));
    GLenum source = 0;
    char text[128];
    // The log was empty before the failing call, so the single message read here must be that
    // call's own error.
    EXPECT_EQ(glGetDebugMessageLog(1, sizeof(text), &source, nullptr, ids, nullptr, nullptr, text),
              1u);
    EXPECT_EQ(source, (GLenum)GL_DEBUG_SOURCE_API);
    EXPECT_EQ(ids[0], 40u);
    EXPECT_EQ(std::string(text), error_text("glGetDebugMessageLog", 40));
}

// Setting a callback only redirects messages that come later. What is already in the log is
// neither handed to the new callback nor discarded.
TEST_F(gles_debug, callback_and_log_switch_from_the_next_message)
{
    glDebugMessageCallback(nullptr, nullptr);
    glDebugMessageInsert(APP, OTHER, 1, HIGH, -1, "logged");
    glDebugMessageCallback(collect, &got);
    glDebugMessageInsert(APP, OTHER, 2, HIGH, -1, "called back");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 2u);
    EXPECT_EQ(glesp_debug_get_logged_count(&ctx()), 1u); /* what was logged stays */

    void *p = nullptr;
    glGetPointerv(GL_DEBUG_CALLBACK_FUNCTION, &p);
    EXPECT_EQ(p, reinterpret_cast<void *>(&collect));
    glGetPointervKHR(GL_DEBUG_CALLBACK_USER_PARAM, &p);
    EXPECT_EQ(p, static_cast<void *>(&got));
    EXPECT_EQ(recorded(), (gles_test_error{ 0, 0 }));

    glGetPointerv(GL_DEBUG_CALLBACK_FUNCTION, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 61 }));
    // A non-null marker: `p` points to itself, so the last check can tell that a rejected query
    // leaves the output untouched rather than setting it to null.
    p = &p;
    glGetPointerv(GL_VERTEX_ATTRIB_ARRAY_POINTER, &p);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 11 }));
    EXPECT_EQ(p, (void *)&p);
}

/* ---- Debug groups ---- */

TEST_F(gles_debug, group_stack_holds_64_levels)
{
    // The depth counts the default group, which is there from the start. The loop's 63 pushes
    // therefore reach the limit of 64.
    EXPECT_EQ(glesp_debug_get_group_depth(&ctx()), 1u);
    for (GLuint i = 1; i < 64; ++i)
        glPushDebugGroup(APP, i, -1, "level");
    EXPECT_EQ(recorded(), (gles_test_error{ 0, 0 }));
    EXPECT_EQ(glesp_debug_get_group_depth(&ctx()), 64u);

    got.clear();
    glPushDebugGroup(APP, 64, -1, "one too many");
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_STACK_OVERFLOW, 252 }));
    EXPECT_EQ(glesp_debug_get_group_depth(&ctx()), 64u);
    // The failed push produces the overflow error and no push message for the group that was not
    // added.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], api_error("glPushDebugGroup", 252));

    for (GLuint i = 1; i < 64; ++i)
        glPopDebugGroup();
    EXPECT_EQ(recorded(), (gles_test_error{ 0, 0 }));
    EXPECT_EQ(glesp_debug_get_group_depth(&ctx()), 1u);
    glPopDebugGroup();
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_STACK_UNDERFLOW, 253 }));
}

TEST_F(gles_debug, push_and_pop_announce_the_group)
{
    // The group stores source, id and shortened text, since the pop takes no arguments and yet has
    // to announce the same three values.
    glPushDebugGroupKHR(THIRD, 77, 5, "frameXYZ"); /* only the given length counts */
    glPopDebugGroupKHR();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (message{ THIRD, GL_DEBUG_TYPE_PUSH_GROUP, 77, NOTE, "frame" }));
    EXPECT_EQ(got[1], (message{ THIRD, GL_DEBUG_TYPE_POP_GROUP, 77, NOTE, "frame" }));

    /* The push is filtered by the new group, the pop by the parent it
     * returns to: a group that silences pops still announces its own end. */
    got.clear();
    glDebugMessageControl(APP, GL_DEBUG_TYPE_PUSH_GROUP, ANY, 0, nullptr, GL_FALSE);
    glPushDebugGroup(APP, 1, -1, "quiet push");
    EXPECT_TRUE(got.empty());
    // This changes only the inner group. The pop below is judged by the default group, where pops
    // are still enabled, and so it arrives.
    glDebugMessageControl(APP, GL_DEBUG_TYPE_POP_GROUP, ANY, 0, nullptr, GL_FALSE);
    glPopDebugGroup();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (message{ APP, GL_DEBUG_TYPE_POP_GROUP, 1, NOTE, "quiet push" }));

    got.clear();
    // Now the default group silences pops. Its push messages are still off from the start of this
    // part, so pushing "outer" adds nothing to `got` either.
    glDebugMessageControl(APP, GL_DEBUG_TYPE_POP_GROUP, ANY, 0, nullptr, GL_FALSE);
    glPushDebugGroup(APP, 2, -1, "outer");
    glDebugMessageControl(APP, GL_DEBUG_TYPE_POP_GROUP, ANY, 0, nullptr, GL_TRUE);
    glPopDebugGroup(); /* back in a group that silences pops */
    EXPECT_TRUE(got.empty());
}

TEST_F(gles_debug, push_rejects_bad_arguments)
{
    std::string too_long(1024, 'g');
    glPushDebugGroup(GL_DEBUG_SOURCE_API, 1, -1, "m");
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 246 }));
    glPushDebugGroup(APP, 1, -1, too_long.c_str());
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 250 }));
    glPushDebugGroup(APP, 1, 1024, too_long.c_str());
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 250 }));
    // None of the three refused pushes may leave a level behind.
    EXPECT_EQ(glesp_debug_get_group_depth(&ctx()), 1u);
    // The given length is what counts, not the size of the string: 1023 characters of a
    // 1024-character string are accepted.
    glPushDebugGroup(APP, 1, 1023, too_long.c_str());
    EXPECT_EQ(recorded(), (gles_test_error{ 0, 0 }));
    EXPECT_EQ(got.back().text, too_long.substr(0, 1023));
    glPopDebugGroup();
}

TEST_F(gles_debug, a_group_inherits_the_filter_and_its_changes_end_with_it)
{
    const GLuint seven = 7, eight = 8;
    // Set in the default group, to be inherited by the group pushed next.
    glDebugMessageControl(APP, OTHER, ANY, 1, &seven, GL_FALSE);
    glPushDebugGroup(APP, 1, -1, "inner");
    EXPECT_FALSE(delivered(APP, OTHER, 7, HIGH)); /* inherited */
    // Inside the group id 7 is turned back on, id 8 off and a whole source off. This covers
    // changing an inherited node, adding a new one and changing the category mask, all of which
    // must leave the parent's copy alone.
    glDebugMessageControl(APP, OTHER, ANY, 1, &seven, GL_TRUE);
    glDebugMessageControl(APP, OTHER, ANY, 1, &eight, GL_FALSE);
    glDebugMessageControl(THIRD, ANY, ANY, 0, nullptr, GL_FALSE);
    EXPECT_TRUE(delivered(APP, OTHER, 7, HIGH));
    EXPECT_FALSE(delivered(APP, OTHER, 8, HIGH));
    EXPECT_FALSE(delivered(THIRD, OTHER, 1, HIGH));
    glPopDebugGroup();
    // Back in the default group each of the three results is reversed: the filter that was active
    // at the push is in force again.
    EXPECT_FALSE(delivered(APP, OTHER, 7, HIGH));
    EXPECT_TRUE(delivered(APP, OTHER, 8, HIGH));
    EXPECT_TRUE(delivered(THIRD, OTHER, 1, HIGH));
}

/* ---- Running out of memory ---- */

TEST_F(gles_debug, failed_filter_node_keeps_what_came_before)
{
    const GLuint ids[] = { 1, 2, 3 };
    // A value of n makes the n-th allocation from here fail, and 0 means none does. Each new id
    // takes one node, so id 1 gets its node and id 2 does not.
    glesp_debug_fail_alloc = 2; /* the node for id 2 */
    glDebugMessageControl(APP, OTHER, ANY, 3, ids, GL_FALSE);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY }));
    EXPECT_FALSE(delivered(APP, OTHER, 1, HIGH));
    EXPECT_TRUE(delivered(APP, OTHER, 2, HIGH));
    // The list is worked through in order and stops at the failure. Id 1 stays disabled, while ids
    // 2 and 3 are as they were.
    EXPECT_TRUE(delivered(APP, OTHER, 3, HIGH));
}

TEST_F(gles_debug, failed_push_leaves_the_stack_as_it_was)
{
    const GLuint ids[] = { 1, 2, 3 };
    // Three ids under two sources make six nodes, and a push has to copy each of them into the new
    // group.
    glDebugMessageControl(APP, OTHER, ANY, 3, ids, GL_FALSE);
    glDebugMessageControl(THIRD, OTHER, ANY, 3, ids, GL_FALSE);
    // Makes each of the six node copies fail in turn. Copies made before the failing one have to
    // be released again; any left behind would be found by the block count in `TearDown`.
    for (int fail = 1; fail <= 6; ++fail) {
        got.clear();
        glesp_debug_fail_alloc = fail;
        glPushDebugGroup(APP, 5, -1, "never");
        // Switched off before the checks, so that a value not used up by the push cannot fail a
        // later allocation.
        glesp_debug_fail_alloc = 0;
        EXPECT_EQ(take_error(), (gles_test_error{ GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY }))
            << fail;
        EXPECT_EQ(glesp_debug_get_group_depth(&ctx()), 1u);
        ASSERT_EQ(got.size(), 1u); /* the error, no push notification */
        EXPECT_EQ(got[0].id, (GLuint)GLES_MSG_CPU_MEMORY);
    }
    glPushDebugGroup(APP, 5, -1, "now");
    EXPECT_FALSE(delivered(THIRD, OTHER, 3, HIGH)); /* all six nodes came along */
    glPopDebugGroup();
}

/* ---- Object labels ---- */

struct label_case {
    GLenum identifier;
    const char *hook;
};
// Textures and samplers share one hook; each of the other kinds has its own.
const label_case label_kinds[] = {
    { GL_TEXTURE, "gles_shared_name_label" },
    { GL_SAMPLER, "gles_shared_name_label" },
    { GL_VERTEX_ARRAY, "gles_vertex_array_label" },
    { GL_BUFFER, "gles_buffer_label" },
    { GL_FRAMEBUFFER, "gles_framebuffer_label" },
    { GL_RENDERBUFFER, "gles_renderbuffer_label" },
    { GL_SHADER, "gles_shader_label" },
    { GL_PROGRAM, "gles_program_label" },
    { GL_QUERY, "gles_query_label" },
    { GL_PROGRAM_PIPELINE, "gles_program_pipeline_label" },
    { GL_TRANSFORM_FEEDBACK, "gles_transform_feedback_label" },
};

// Looks the name up in the list of placeholders. The label test uses the answer to choose which
// error to expect, so it needs no change when a kind's real hook replaces its placeholder.
bool hook_is_placeholder(const char *hook)
{
    for (uint32_t i = 0; i < glesp_placeholder_count(); ++i)
        if (strcmp(glesp_placeholder_name(i), hook) == 0)
            return true;
    return false;
}

/* Each identifier reaches its kind's hook (set and get): a stand-in notes
 * it and says it is not available, a built kind answers that name 1 is none
 * of its objects. The label a
 * hook does not take is freed (the fixture checks the heap). */
TEST_F(gles_debug, labels_go_to_the_hook_of_their_kind)
{
    const gles_test_error no_object = { GLES_INVALID_VALUE, 52 };
    const gles_test_error unavailable = { GLES_INVALID_OPERATION, GLES_MSG_NOT_SUPPORTED };
    for (const label_case &c : label_kinds) {
        const bool stand_in = hook_is_placeholder(c.hook);
        // Clears the trace so that the hook reported as last reached can only come from the call
        // that follows.
        glesp_placeholder_reset_trace();
        glObjectLabel(c.identifier, 1, -1, "name");
        if (stand_in) {
            EXPECT_STREQ(glesp_placeholder_last_reached(), c.hook);
        }
        EXPECT_EQ(take_error(), stand_in ? unavailable : no_object) << c.hook;
        glesp_placeholder_reset_trace();
        GLsizei length = -5;
        glGetObjectLabelKHR(c.identifier, 1, 8, &length, nullptr);
        if (stand_in) {
            EXPECT_STREQ(glesp_placeholder_last_reached(), c.hook);
        }
        EXPECT_EQ(take_error(), stand_in ? unavailable : no_object) << c.hook;
    }
    /* A pointer that names no fence. */
    glObjectPtrLabelKHR(reinterpret_cast<void *>(0x10), -1, "fence");
    EXPECT_EQ(take_error(), no_object);
    glGetObjectPtrLabel(reinterpret_cast<void *>(0x10), 0, nullptr, nullptr);
    EXPECT_EQ(take_error(), no_object);

    glesp_placeholder_reset_trace();
    glObjectLabel(GL_DEBUG_SOURCE_API, 1, -1, "name");
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 245 }));
    glGetObjectLabel(GL_TEXTURE_2D, 1, 0, nullptr, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 245 }));
    // Unknown identifiers are turned away before any hook is called. `GL_TEXTURE_2D` is a texture
    // target, which is not the same as the identifier `GL_TEXTURE`.
    EXPECT_EQ(glesp_placeholder_reached_count(), 0u);
}

TEST_F(gles_debug, labels_longer_than_255_characters_are_refused)
{
    // The label limit of 256 includes the terminator, so 255 characters is the longest label and
    // 256 the first length refused.
    std::string l255(255, 'a'), l256(256, 'b'), l300(300, 'c');
    struct size_case {
        GLsizei length;
        const char *label;
        bool ok;
        std::string stored;
    };
    // A length of -1 means the text is measured; any other length decides alone. The 300-character
    // text is thus accepted with 255, where it is cut, but refused with 256. A length of 0 gives
    // an empty label, which is still an allocated string and not the same as no label.
    const size_case cases[] = {
        { -1, l255.c_str(), true, l255 },
        { -1, l256.c_str(), false, "" },
        { -1, l300.c_str(), false, "" },
        { 255, l300.c_str(), true, l300.substr(0, 255) },
        { 256, l300.c_str(), false, "" },
        { 3, "abcdef", true, "abc" },
        { 0, "abcdef", true, "" },
        { -1, "", true, "" },
    };
    for (const size_case &c : cases) {
        // Starts as a non-null marker, so that a null afterwards shows the function wrote the
        // output itself, even when it failed.
        char *made = reinterpret_cast<char *>(1);
        EXPECT_EQ(glesp_label_new(&ctx(), c.length, c.label, &made), c.ok ? 1 : 0) << c.length;
        if (c.ok) {
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(std::string(made), c.stored);
            // A successful call hands the string to the caller, who has to free it or pass it on
            // to `gles_label_replace`.
            cmem_heap_free(made);
            EXPECT_EQ(recorded(), (gles_test_error{ 0, 0 }));
        } else {
            EXPECT_EQ(made, nullptr);
            EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 251 }));
        }
    }
    /* No label removes the object's label; a length does not change that
     * unless it is too long. */
    char *made = reinterpret_cast<char *>(1);
    EXPECT_EQ(glesp_label_new(&ctx(), -1, nullptr, &made), 1);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(glesp_label_new(&ctx(), 10, nullptr, &made), 1);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(glesp_label_new(&ctx(), 256, nullptr, &made), 0);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 251 }));

    /* Through the entry point the size is checked before the identifier. */
    glObjectLabel(0, 1, -1, l256.c_str());
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 251 }));
    glObjectPtrLabel(nullptr, -1, l256.c_str());
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 251 }));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), api_error("glObjectPtrLabel", 251));
}

/* What the kinds' hooks do with an object's label slot. */
TEST_F(gles_debug, label_slot_replace_and_copy_out)
{
    // Stands for the label field of an object; null means that the object has no label.
    char *slot = nullptr;
    std::string l255(255, 'q');
    gles_label_args set = {};
    ASSERT_EQ(glesp_label_new(&ctx(), -1, l255.c_str(), &set.label), 1);
    // Moves the string instead of copying it: the slot takes over the allocation and `set.label`
    // becomes null, so it has one owner and is not freed twice.
    gles_label_replace(&ctx(), &slot, &set);
    EXPECT_EQ(set.label, nullptr);
    ASSERT_NE(slot, nullptr);

    struct copy_case {
        GLsizei buf_size;
        bool buffer;
        GLsizei length;
        std::string text;
    };
    // The buffer size includes the terminator but the returned length does not: with room for 10,
    // 9 characters are copied and 9 is reported. Without a buffer the full length of 255 is
    // returned whatever the size, even -1, so a caller can ask how much room is needed.
    const copy_case copies[] = {
        { 10, true, 9, l255.substr(0, 9) },
        { 256, true, 255, l255 },
        { 1000, true, 255, l255 },
        { 1, true, 0, "" },
        { 0, true, 0, "#" }, /* no room: nothing is written */
        { 10, false, 255, "#" },
        { -1, false, 255, "#" },
    };
    for (const copy_case &c : copies) {
        char buf[300];
        memset(buf, '#', sizeof(buf));
        // Puts a terminator after the first '#', so an untouched buffer reads as "#" and can be
        // told from one where an empty string was written.
        buf[1] = '\0';
        GLsizei length = -7;
        gles_label_args get = { nullptr, c.buf_size, &length, c.buffer ? buf : nullptr };
        gles_label_copy_out(&ctx(), &slot, &get);
        EXPECT_EQ(length, c.length) << c.buf_size;
        EXPECT_EQ(std::string(buf), c.text) << c.buf_size;
        EXPECT_EQ(recorded(), (gles_test_error{ 0, 0 }));
    }

    /* A negative size with a buffer is an error and writes nothing. */
    char buf[4] = "##";
    GLsizei length = -7;
    gles_label_args bad = { nullptr, -1, &length, buf };
    gles_label_copy_out(&ctx(), &slot, &bad);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 40 }));
    EXPECT_EQ(length, -7);
    EXPECT_STREQ(buf, "##");

    /* Replacing frees the old label; no label removes it. */
    gles_label_args next = {};
    ASSERT_EQ(glesp_label_new(&ctx(), -1, "short", &next.label), 1);
    gles_label_replace(&ctx(), &slot, &next);
    EXPECT_STREQ(slot, "short");
    gles_label_args none = {};
    // With no new label the old one is freed and the slot set to null. This also leaves nothing
    // allocated at the end of the test.
    gles_label_replace(&ctx(), &slot, &none);
    EXPECT_EQ(slot, nullptr);

    /* An object without a label reads as the empty string. */
    char empty[4] = "###";
    gles_label_args get = { nullptr, 4, &length, empty };
    gles_label_copy_out(&ctx(), &slot, &get);
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(length, 0);
    get.length = nullptr; /* no length pointer */
    gles_label_copy_out(&ctx(), &slot, &get);
    EXPECT_EQ(recorded(), (gles_test_error{ 0, 0 }));
}

TEST_F(gles_debug, a_name_without_object_gets_its_error)
{
    gles_label_args set = {};
    ASSERT_EQ(glesp_label_new(&ctx(), -1, "lost", &set.label), 1);
    // A null slot means that the name has no object. The label has already been allocated by then
    // and nobody else would free it, so the replace has to do so before it returns with the error.
    gles_label_replace(&ctx(), nullptr, &set); /* frees the new label */
    EXPECT_EQ(set.label, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 52 }));

    char buf[8] = "keep";
    GLsizei length = 3;
    gles_label_args get = { nullptr, 8, &length, buf };
    gles_label_copy_out(&ctx(), nullptr, &get);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 52 }));
    // Both outputs keep their old values when the object does not exist.
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(length, 3);
}

TEST_F(gles_debug, failed_label_allocation_keeps_the_old_label)
{
    glesp_debug_fail_alloc = 1;
    char *made = reinterpret_cast<char *>(1);
    EXPECT_EQ(glesp_label_new(&ctx(), -1, "label", &made), 0);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY }));

    // Armed again for the allocation inside the entry point. The label is made before the object's
    // hook is called, so a failure here cannot leave an object with its old label gone and no new
    // one.
    glesp_debug_fail_alloc = 1;
    glesp_placeholder_reset_trace();
    glObjectLabel(GL_BUFFER, 1, -1, "label");
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY }));
    EXPECT_EQ(glesp_placeholder_reached_count(), 0u); /* the object is not touched */
}

/* ---- Set-up and the limits ---- */

TEST(gles_debug_state, limits)
{
    EXPECT_EQ(GLES_DEBUG_MAX_MESSAGE_LENGTH, 1024u);
    EXPECT_EQ(GLES_DEBUG_MAX_LOGGED_MESSAGES, 256u);
    EXPECT_EQ(GLES_DEBUG_MAX_GROUP_STACK_DEPTH, 64u);
    EXPECT_EQ(GLES_DEBUG_MAX_LABEL_LENGTH, 256u);
}

TEST_F(gles_debug, init_sets_the_defaults)
{
    // Set beforehand so that the check below shows it being cleared. On a debug context,
    // initialising turns output on and synchronous output off.
    ctx().capabilities |= GLES_CAP_DEBUG_OUTPUT_SYNCHRONOUS;
    glesp_debug_init(&ctx());
    EXPECT_EQ(ctx().capabilities & (GLES_CAP_DEBUG_OUTPUT | GLES_CAP_DEBUG_OUTPUT_SYNCHRONOUS),
              GLES_CAP_DEBUG_OUTPUT);
    // Entry 0 is the default group, the one at depth 1 that cannot be popped.
    const gles_debug_group &g = ctx().debug_state.groups[0];
    // One bit per message id, 32 to a word; id 50, for example, is bit 18 of word 1. All of them
    // start enabled.
    for (uint32_t id = 0; id < GLES_MESSAGE_COUNT; ++id)
        EXPECT_TRUE((g.message_mask[id / 32] >> (id % 32)) & 1) << id;
    /* Every category bit but the 54 LOW ones. */
    uint32_t set = 0;
    // Each source and type pair has four neighbouring bits, one for each severity, and the third
    // of them is LOW. So bits 2, 6, 10 and so on are expected to be off and the rest on.
    for (uint32_t bit = 0; bit < GLES_DEBUG_CATEGORY_BITS; ++bit) {
        bool on = (g.category_mask[bit / 32] >> (bit % 32)) & 1;
        set += on;
        EXPECT_EQ(on, bit % 4 != 2) << bit;
    }
    // A quarter of the 216 bits are LOW, which is 54, and 162 remain set. The total guards against
    // a wrong table size, which the check of each bit alone would not notice.
    EXPECT_EQ(set, 216u - 54u);
    // The callback registered by `SetUp` is gone after initialising, which is why tests that call
    // `glesp_debug_init` themselves have to register it again.
    EXPECT_EQ(ctx().debug_state.callback, nullptr);
    EXPECT_EQ(glesp_debug_get_logged_count(&ctx()), 0u);
    EXPECT_EQ(glesp_debug_get_group_depth(&ctx()), 1u);
}

} // namespace
