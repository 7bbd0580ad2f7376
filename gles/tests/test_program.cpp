/* Program and shader objects through the gl entry points: one namespace
 * for both kinds, deletion while attached or current, per-context program
 * instances, shader sources and compiled containers, attachment, the
 * program queries of unlinked programs, and contexts of one share group
 * working on the same objects from two threads. */
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "gles/linker/src/zuno_link_priv.h"
#include "gles_buffer_test_util.h"

namespace {

// Compared as a whole with what take_error returns: the first number is the GL error, the second
// the message number recorded with it. A case must match both, so two INVALID_VALUE errors with
// different messages do not pass for each other.
const gles_test_error no_error = { 0, 0 };

/* A link result as the link code will make them: only the sampler unit
 * masks are read before programs link. */
struct fixture_result {
    static gles_program_link_result *make(std::initializer_list<uint32_t> masks)
    {
        // The empty parentheses value-initialise the result. A plain new could leave indeterminate
        // values in the masks the caller does not list.
        gles_program_link_result *r = new gles_program_link_result();
        // The callback is given only the embedded counter, so it steps back to the enclosing
        // result before deleting it. The result must therefore come from new. The first reference
        // belongs to the caller, who passes it on to set_result.
        cutils_refcount_init(&r->ref, [](cutils_refcount *ref) {
            delete CUTILS_CONTAINER_OF(ref, gles_program_link_result, ref);
        });
        // Masks are stored by position, so { 0x1, 0x1 } puts the same bit into unit_masks[0] and
        // unit_masks[1]. The list must not be longer than unit_masks.
        uint32_t c = 0;
        for (uint32_t m : masks)
            r->unit_masks[c++] = m;
        return r;
    }
};

class program_test : public gles_context_test {
protected:
    GLint shaderiv(GLuint shader, GLenum pname)
    {
        // Starts at -1 so that a query which writes nothing can be told from one that answers 0.
        GLint v = -1;
        glGetShaderiv(shader, pname, &v);
        return v;
    }
    GLint programiv(GLuint program, GLenum pname)
    {
        // The -1 comes back when the call leaves the value alone; the table of unlinked program
        // queries relies on this.
        GLint v = -1;
        glGetProgramiv(program, pname, &v);
        return v;
    }
    std::string source_of(GLuint shader, GLsizei size, GLsizei *length)
    {
        // The buffer has one byte more than the call is told about and is filled with '#', and
        // strnlen stops at its end even when no NUL was written. With size 3 and source "abc" the
        // call leaves "ab", a NUL and one '#', and "ab" is returned.
        std::vector<char> buf((size_t)size + 1, '#');
        glGetShaderSource(shader, size, length, buf.data());
        return std::string(buf.data(), strnlen(buf.data(), buf.size()));
    }
    /* The object behind a name, without a reference kept. */
    gles_program_object *object(GLuint name, uint32_t kind)
    {
        // The lookup returns a reference, which is dropped at once. The pointer stays good only as
        // long as something else, such as the undeleted name, keeps the object alive.
        gles_program_object *o = gles_program_object_lookup(ctx, name, kind, 0, 0);
        if (o)
            gles_object_release(&o->base);
        return o;
    }
    /* Gives the program a link result, as a link will (the program's
     * change counter moves). */
    void set_result(GLuint program, gles_program_link_result *result)
    {
        // The name must be that of an existing program, since the pointer is used without a null
        // check.
        gles_program_object *p = object(program, GLES_PROGRAM_KIND_PROGRAM);
        pthread_mutex_lock(&p->base.mutex);
        // The program takes over the caller's reference to the new result and gives up its own to
        // the old one. A null result is allowed and stands for a link that failed.
        if (p->program.link_result)
            gles_object_release(p->program.link_result);
        p->program.link_result = result;
        // Raised after the pointer is stored and with release order, so a thread that acquires the
        // new count also sees the new link_result. It moves for a null result too.
        __atomic_add_fetch(&p->base.version, 1, __ATOMIC_RELEASE);
        pthread_mutex_unlock(&p->base.mutex);
    }
    /* Runs each call and checks the error it records. */
    struct call_case {
        const char *what;
        // The lambdas capture the test's locals by reference, so a case list must be run while
        // those locals still exist. The tests here build the list in the expect_errors call
        // itself.
        std::function<void()> call;
        gles_test_error error;
    };
    void expect_errors(const std::vector<call_case> &cases)
    {
        // Cases run in order on the same objects. GL holds on to the first error until it is read,
        // so taking it after each call keeps one case's error from being reported against the
        // next.
        for (const call_case &c : cases) {
            c.call();
            EXPECT_EQ(take_error(), c.error) << c.what;
        }
    }
    static std::vector<uint8_t> container()
    {
        // The fixture is built in a local arena, while the written bytes are returned in a vector
        // and so outlive it.
        qcf2fx::arena a;
        return qcf2fx::write(qcf2fx::smallest_vertex(a));
    }
};

/* ---- Names, kinds and lifetime ---- */

TEST_F(program_test, one_namespace_for_both_kinds)
{
    const GLuint shader = glCreateShader(GL_VERTEX_SHADER);
    const GLuint program = glCreateProgram();
    // Checked directly after glCreateProgram, because entrypoint_id names the entry point called
    // last and another gl call would be expected to change it.
    EXPECT_EQ(ctx->entrypoint_id, (uint32_t)GLES_ID_glCreateProgram);
    ASSERT_NE(shader, 0u);
    ASSERT_NE(program, 0u);
    EXPECT_NE(shader, program);
    EXPECT_EQ(take_error(), no_error);

    /* The kind check every program and shader entry makes, glUseProgram's
     * instance lookup included. */
    gles_program_instance *instance = gles_program_instance_lookup(ctx, shader, 1);
    EXPECT_EQ(instance, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 14 })) << "<program> is not a program object";

    // Three failures are kept apart. A name of the other kind is INVALID_OPERATION, an unknown
    // name is INVALID_VALUE, and zero is INVALID_VALUE with a message of its own (4 against 37 for
    // programs, 38 against 36 for shaders). Deleting zero is silently ignored.
    expect_errors({
        { "shader as program", [&] { glValidateProgram(shader); }, { GLES_INVALID_OPERATION, 14 } },
        { "program as shader", [&] { glCompileShader(program); }, { GLES_INVALID_OPERATION, 44 } },
        { "unknown program", [&] { glValidateProgram(900); }, { GLES_INVALID_VALUE, 4 } },
        { "unknown shader", [&] { glCompileShader(900); }, { GLES_INVALID_VALUE, 38 } },
        { "zero program", [&] { glValidateProgram(0); }, { GLES_INVALID_VALUE, 37 } },
        { "zero shader", [&] { glCompileShader(0); }, { GLES_INVALID_VALUE, 36 } },
        { "delete program 0", [&] { glDeleteProgram(0); }, no_error },
        { "delete shader 0", [&] { glDeleteShader(0); }, no_error },
        { "delete a shader as program", [&] { glDeleteProgram(shader); }, { GLES_INVALID_OPERATION, 14 } },
        { "delete a program as shader", [&] { glDeleteShader(program); }, { GLES_INVALID_OPERATION, 44 } },
        { "shader type", [&] { EXPECT_EQ(glCreateShader(GL_RGBA), 0u); }, { GLES_INVALID_ENUM, 39 } },
        { "is queries",
          [&] {
              // The is queries answer GL_FALSE for zero, unknown names and the other kind without
              // recording an error, which is why this case expects none.
              EXPECT_EQ(glIsShader(shader), GL_TRUE);
              EXPECT_EQ(glIsProgram(program), GL_TRUE);
              EXPECT_EQ(glIsShader(program), GL_FALSE);
              EXPECT_EQ(glIsProgram(shader), GL_FALSE);
              EXPECT_EQ(glIsProgram(0), GL_FALSE);
              EXPECT_EQ(glIsShader(900), GL_FALSE);
          },
          no_error },
    });
    EXPECT_EQ(glIsShader(shader), GL_TRUE) << "failed deletions deleted nothing";
    EXPECT_EQ(glIsProgram(program), GL_TRUE);
}

TEST_F(program_test, a_deleted_attached_shader_lives_until_detached)
{
    const GLuint program = glCreateProgram();
    const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
    glAttachShader(program, shader);
    // With the shader attached, this only marks it as deleted. The name keeps working in queries,
    // and the shader still counts among the program's attached shaders.
    glDeleteShader(shader);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(glIsShader(shader), GL_TRUE) << "still attached";
    EXPECT_EQ(shaderiv(shader, GL_DELETE_STATUS), 1);
    EXPECT_EQ(programiv(program, GL_ATTACHED_SHADERS), 1);

    // The attachment was the last thing holding the deleted shader, so detaching frees the object
    // and its name together.
    glDetachShader(program, shader);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(glIsShader(shader), GL_FALSE);
    glCompileShader(shader);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 38 })) << "the name went with the object";

    /* A program that goes takes its attached, deleted shaders with it. */
    const GLuint kept = glCreateShader(GL_VERTEX_SHADER);
    // The same chain, ended by the program this time. The program is not current in any context,
    // so glDeleteProgram destroys it at once and its attachment to the shader goes with it.
    glAttachShader(program, kept);
    glDeleteShader(kept);
    EXPECT_EQ(glIsShader(kept), GL_TRUE);
    glDeleteProgram(program);
    EXPECT_EQ(glIsProgram(program), GL_FALSE);
    EXPECT_EQ(glIsShader(kept), GL_FALSE);
    EXPECT_EQ(take_error(), no_error);
}

TEST_F(program_test, contexts_of_a_share_group_share_objects_not_instances)
{
    const GLuint program = glCreateProgram();
    // Passing ctx puts the new context into its share group, so the program name made above is
    // valid in both.
    gles_context *other = create(3, 2, ctx);
    ASSERT_NE(other, nullptr);

    // Each successful lookup returns a reference that the test must give back: the one in again
    // right after its check, the one in theirs before its context goes, and the one in mine by
    // handing it to the context.
    gles_program_instance *mine = gles_program_instance_lookup(ctx, program, 1);
    gles_program_instance *theirs = gles_program_instance_lookup(other, program, 1);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(gles_program_of(mine), gles_program_of(theirs));
    gles_program_instance *again = gles_program_instance_lookup(ctx, program, 1);
    EXPECT_EQ(again, mine) << "one instance per context";
    gles_object_release(&again->base);

    /* A link result reaches each instance at its next sync; a failed
     * relink (no result) leaves it what it had. */
    gles_program_link_result *first = fixture_result::make({});
    // The program owns the only reference made here. The test keeps the bare pointer to compare
    // against.
    set_result(program, first);
    gles_program_instance_sync(theirs);
    EXPECT_EQ(theirs->link_result, first);
    EXPECT_EQ(mine->link_result, nullptr) << "not synced yet";
    // The counter moves again but the program now has no result. The instance that synced earlier
    // keeps the first result; the one that never synced has missed it and stays without any, since
    // a sync sees only what the program holds at that moment.
    set_result(program, nullptr);
    gles_program_instance_sync(theirs);
    EXPECT_EQ(theirs->link_result, first);
    gles_program_instance_sync(mine);
    EXPECT_EQ(mine->link_result, nullptr);

    /* Deleting the program current in this context: still a program here,
     * not in the other context; both see the delete status. */
    ctx->program.current = mine; /* as glUseProgram leaves it */
    glDeleteProgram(program);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(glIsProgram(program), GL_TRUE);
    EXPECT_EQ(programiv(program, GL_DELETE_STATUS), 1);
    // The gl entry points work on the current context, so from here the same calls are answered
    // for the other one. The name is no longer a program there, yet its delete status can still be
    // queried.
    gles_test_set_current_context(other);
    EXPECT_EQ(glIsProgram(program), GL_FALSE);
    GLint status = 0;
    glGetProgramiv(program, GL_DELETE_STATUS, &status);
    EXPECT_EQ(status, 1);
    gles_object_release(&theirs->base);
    // ctx is made current again before the other context is deleted, so that the checks after it
    // run on a live context.
    gles_test_set_current_context(ctx);
    gles_context_delete(other);
    EXPECT_EQ(glIsProgram(program), GL_TRUE) << "the current program outlives the other context";
}

TEST_F(program_test, objects_outlive_their_context_and_go_with_the_group)
{
    /* Objects made in a second context outlive it; the group's end frees
     * attached shaders whether deleted or not (ASan checks the rest). */
    gles_context *other = create(3, 2, ctx);
    ASSERT_NE(other, nullptr);
    // Made current first so that the program and both shaders are created through the context that
    // is about to go.
    gles_test_set_current_context(other);
    const GLuint program = glCreateProgram();
    const GLuint deleted = glCreateShader(GL_VERTEX_SHADER);
    const GLuint live = glCreateShader(GL_FRAGMENT_SHADER);
    glAttachShader(program, deleted);
    glAttachShader(program, live);
    glDeleteShader(deleted);
    // Gives the second context an instance of the program, so that its deletion has one to clean
    // up. The lookup's own reference is dropped at once.
    gles_program_instance *instance = gles_program_instance_lookup(other, program, 1);
    gles_object_release(&instance->base);
    gles_test_set_current_context(ctx);
    gles_context_delete(other);

    EXPECT_EQ(glIsProgram(program), GL_TRUE);
    EXPECT_EQ(glIsShader(deleted), GL_TRUE);
    // Both shaders are counted, the deleted one included, because deletion does not detach.
    // Nothing is deleted after this, so the objects are still alive when the fixture is torn down.
    EXPECT_EQ(programiv(program, GL_ATTACHED_SHADERS), 2);
    EXPECT_EQ(take_error(), no_error);
}

/* ---- Shader sources, compiles and binaries ---- */

TEST_F(program_test, shader_source_lengths_copies_and_errors)
{
    const GLuint shader = glCreateShader(GL_VERTEX_SHADER);
    // A shader without source reports 0, not 1: the NUL is counted only when there is a source.
    EXPECT_EQ(shaderiv(shader, GL_SHADER_SOURCE_LENGTH), 0);
    const char *strings[] = { "a", "bc" };
    // With null lengths each string runs to its NUL, and the pieces are joined without a
    // separator: "a" and "bc" make "abc".
    glShaderSource(shader, 2, strings, nullptr);
    EXPECT_EQ(shaderiv(shader, GL_SHADER_SOURCE_LENGTH), 4) << "three characters and the NUL";
    // The returned length leaves out the NUL, while GL_SHADER_SOURCE_LENGTH includes it. A buffer
    // of 3 therefore gives "ab" and length 2, and one of 100 gives "abc" and length 3.
    GLsizei length = -1;
    EXPECT_EQ(source_of(shader, 3, &length), "ab");
    EXPECT_EQ(length, 2);
    EXPECT_EQ(source_of(shader, 100, &length), "abc");
    EXPECT_EQ(length, 3);
    char guard = '#';
    glGetShaderSource(shader, 0, &length, &guard);
    EXPECT_EQ(guard, '#') << "no room: nothing written";
    EXPECT_EQ(length, 0);

    // The first string is read to its NUL and the second cut to one character: "xy" and the first
    // "z" of "zzz" give "xyz".
    const GLint lengths[] = { -1, 1 };
    const char *more[] = { "xy", "zzz" };
    glShaderSource(shader, 2, more, lengths);
    EXPECT_EQ(source_of(shader, 100, nullptr), "xyz") << "negative: to the NUL";
    glShaderSource(shader, 0, more, nullptr);
    EXPECT_EQ(source_of(shader, 100, nullptr), "xyz") << "count 0 keeps the source";
    EXPECT_EQ(take_error(), no_error);

    // The shader holds "xyz" throughout, so the check after the list can show that no rejected
    // call touched it. GL_LINK_STATUS serves as the unknown pname because it is a program query,
    // not a shader one.
    expect_errors({
        { "negative count", [&] { glShaderSource(shader, -1, strings, nullptr); }, { GLES_INVALID_VALUE, 17 } },
        { "null strings", [&] { glShaderSource(shader, 1, nullptr, nullptr); }, { GLES_INVALID_VALUE, 59 } },
        { "negative bufSize", [&] { glGetShaderSource(shader, -1, nullptr, nullptr); }, { GLES_INVALID_VALUE, 40 } },
        { "negative maxLength", [&] { glGetShaderInfoLog(shader, -1, nullptr, nullptr); }, { GLES_INVALID_VALUE, 9 } },
        { "null params", [&] { glGetShaderiv(shader, GL_SHADER_TYPE, nullptr); }, { GLES_INVALID_VALUE, 61 } },
        { "unknown pname", [&] { shaderiv(shader, GL_LINK_STATUS); }, { GLES_INVALID_ENUM, 11 } },
    });
    EXPECT_EQ(source_of(shader, 100, nullptr), "xyz") << "bad calls change nothing";
}

TEST_F(program_test, shader_types_round_trip)
{
    for (GLenum type : { GL_VERTEX_SHADER, GL_FRAGMENT_SHADER, GL_COMPUTE_SHADER, GL_TESS_CONTROL_SHADER,
                         GL_TESS_EVALUATION_SHADER, GL_GEOMETRY_SHADER }) {
        const GLuint shader = glCreateShader(type);
        EXPECT_EQ(shaderiv(shader, GL_SHADER_TYPE), (GLint)type);
        EXPECT_EQ(shaderiv(shader, GL_COMPILE_STATUS), 0);
        EXPECT_EQ(shaderiv(shader, GL_DELETE_STATUS), 0);
        EXPECT_EQ(shaderiv(shader, GL_INFO_LOG_LENGTH), 0);
    }
    // One check after the loop covers all the types, as an error from any pass would stay recorded
    // until it is read.
    EXPECT_EQ(take_error(), no_error);
}

/* GLES shaders compile deferred: the source is checked and optimised now,
 * code generation waits for the link. A source error is the shader's log
 * and no error of the call. */
TEST_F(program_test, compiling_source_reports_its_outcome_in_status_and_log)
{
    struct source_case {
        const char *source;
        GLint status;
        const char *log; /* a piece of the info log, or null for none */
    };
    const source_case cases[] = {
        { "void main() { gl_FragColor = vec4(1.0); }", 1, nullptr },
        { "void main() { undeclared = 1; }", 0, "undeclared" },
    };
    for (const source_case &c : cases) {
        const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
        glShaderSource(shader, 1, &c.source, nullptr);
        glCompileShader(shader);
        EXPECT_EQ(take_error(), no_error) << c.source;
        EXPECT_EQ(shaderiv(shader, GL_COMPILE_STATUS), c.status) << c.source;
        const GLint log_length = shaderiv(shader, GL_INFO_LOG_LENGTH);
        if (!c.log) {
            EXPECT_EQ(log_length, 0) << c.source;
        } else {
            // The buffer is a little larger than the reported length, so the returned length is
            // that of the text and not of a cut. It leaves out the NUL that GL_INFO_LOG_LENGTH
            // counts, hence the + 1 below.
            std::vector<char> log((size_t)log_length + 4, '#');
            GLsizei length = -1;
            glGetShaderInfoLog(shader, (GLsizei)log.size(), &length, log.data());
            EXPECT_EQ(length + 1, log_length);
            // Only the undeclared name is looked for, so the compiler may change the rest of its
            // wording without breaking this test.
            EXPECT_NE(std::string(log.data()).find(c.log), std::string::npos) << log.data();
        }
        glDeleteShader(shader);
    }
}

TEST_F(program_test, shader_binary_loads_a_copy_into_each_stage)
{
    const std::vector<uint8_t> bytes = container();
    ASSERT_GE(bytes.size(), 8u);
    const GLuint vs = glCreateShader(GL_VERTEX_SHADER);
    const GLuint fs = glCreateShader(GL_FRAGMENT_SHADER);
    const char *src = "text";
    // Gives the vertex shader a source first, so that its source length of 0 at the end shows that
    // the load dropped it.
    glShaderSource(vs, 1, &src, nullptr);
    const GLuint both[] = { vs, fs };
    // The same container goes to a vertex and a fragment shader and both then report as compiled
    // without a glCompileShader call, so loading does not match the container against the shader's
    // stage.
    glShaderBinary(2, both, GL_ZUNO_SHADER_BINARY_QXR, bytes.data(), (GLsizei)bytes.size());
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(shaderiv(vs, GL_COMPILE_STATUS), 1);
    EXPECT_EQ(shaderiv(fs, GL_COMPILE_STATUS), 1);

    uint64_t size_v = 0, size_f = 0;
    const void *in_v = link_shader_get_binary(object(vs, GLES_PROGRAM_KIND_SHADER)->shader.linker_shader, &size_v);
    const void *in_f = link_shader_get_binary(object(fs, GLES_PROGRAM_KIND_SHADER)->shader.linker_shader, &size_f);
    // ASSERT, because the memcmp calls below read bytes.size() bytes from each copy and would run
    // past a shorter one.
    ASSERT_EQ(size_v, bytes.size());
    ASSERT_EQ(size_f, bytes.size());
    EXPECT_NE(in_v, in_f) << "each shader owns its copy";
    EXPECT_NE(in_v, bytes.data());
    EXPECT_EQ(memcmp(in_v, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(memcmp(in_f, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(shaderiv(vs, GL_SHADER_SOURCE_LENGTH), 0) << "the container replaced the source";
}

TEST_F(program_test, bad_shader_binaries_load_nothing)
{
    const std::vector<uint8_t> good = container();
    // Each bad container differs from the good one in one respect: a changed fourth byte, a
    // flipped bit in the byte at offset 4 so that the size word is wrong, or an extra byte at the
    // end that the size word does not count.
    std::vector<uint8_t> magic = good;
    magic[3] = '1';
    std::vector<uint8_t> size_word = good;
    size_word[4] ^= 1;
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    const GLuint vs = glCreateShader(GL_VERTEX_SHADER);
    const GLuint vs2 = glCreateShader(GL_VERTEX_SHADER);
    const GLuint fs = glCreateShader(GL_FRAGMENT_SHADER);
    const GLuint program = glCreateProgram();
    // The lists start with a usable fragment shader and have any bad entry after it. A load that
    // worked through the list while still checking it would leave fs compiled, which the status
    // checks in the loop would catch.
    const GLuint one[] = { fs, vs };
    const GLuint two_vertex[] = { fs, vs, vs2 };
    const GLuint with_program[] = { fs, program };
    const GLuint with_unknown[] = { fs, 900 };

    struct {
        const char *what;
        const GLuint *shaders;
        GLsizei count;
        GLenum format;
        const std::vector<uint8_t> *data;
        GLsizei length; /* -2: the data's size */
        gles_test_error error;
    } cases[] = {
        { "wrong magic", one, 2, GL_ZUNO_SHADER_BINARY_QXR, &magic, -2, { GLES_INVALID_VALUE, 121 } },
        { "wrong size word", one, 2, GL_ZUNO_SHADER_BINARY_QXR, &size_word, -2, { GLES_INVALID_VALUE, 121 } },
        { "trailing byte", one, 2, GL_ZUNO_SHADER_BINARY_QXR, &longer, -2, { GLES_INVALID_VALUE, 121 } },
        { "shorter than the header", one, 2, GL_ZUNO_SHADER_BINARY_QXR, &good, 7, { GLES_INVALID_VALUE, 121 } },
        { "format 0", one, 2, 0, &good, -2, { GLES_INVALID_ENUM, 119 } },
        { "negative length", one, 2, GL_ZUNO_SHADER_BINARY_QXR, &good, -1, { GLES_INVALID_VALUE, 122 } },
        { "negative count", one, -1, GL_ZUNO_SHADER_BINARY_QXR, &good, -2, { GLES_INVALID_VALUE, 64 } },
        { "no shader list", nullptr, 2, GL_ZUNO_SHADER_BINARY_QXR, &good, -2, { GLES_INVALID_VALUE, 59 } },
        { "no data", one, 2, GL_ZUNO_SHADER_BINARY_QXR, nullptr, 8, { GLES_INVALID_VALUE, 59 } },
        { "two vertex shaders", two_vertex, 3, GL_ZUNO_SHADER_BINARY_QXR, &good, -2, { GLES_INVALID_OPERATION, 123 } },
        { "a program in the list", with_program, 2, GL_ZUNO_SHADER_BINARY_QXR, &good, -2, { GLES_INVALID_OPERATION, 44 } },
        { "an unknown name", with_unknown, 2, GL_ZUNO_SHADER_BINARY_QXR, &good, -2, { GLES_INVALID_VALUE, 38 } },
    };
    for (const auto &c : cases) {
        // A row without data must give its length outright, as there is no vector to ask; the "no
        // data" row uses 8.
        const GLsizei length = c.length == -2 ? (GLsizei)c.data->size() : c.length;
        glShaderBinary(c.count, c.shaders, c.format, c.data ? c.data->data() : nullptr, length);
        EXPECT_EQ(take_error(), c.error) << c.what;
        // All three shaders are checked after every row, including those not in its list, so the
        // first row that loads something is the one reported.
        for (GLuint s : { vs, vs2, fs })
            EXPECT_EQ(shaderiv(s, GL_COMPILE_STATUS), 0) << c.what;
    }
}

TEST_F(program_test, linker_memory_failures_leave_nothing_half_made)
{
    const gles_test_error oom = { GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY };
    // Made first so that the next free name is known to be before + 1.
    const GLuint before = glCreateProgram();
    // Makes an allocation in the linker fail. The setting is used up by the failure: the second
    // glCreateShader below succeeds without a reset.
    linkp_fail_alloc = 1;
    EXPECT_EQ(glCreateShader(GL_VERTEX_SHADER), 0u);
    EXPECT_EQ(take_error(), oom);
    EXPECT_EQ(glIsShader(before + 1), GL_FALSE) << "a shader the application never got is gone";
    const GLuint shader = glCreateShader(GL_VERTEX_SHADER);
    EXPECT_EQ(shader, before + 1) << "and its name is free again";

    const char *src = "abc";
    // Stores a source first, so that the failing update has something to lose: the length is 0
    // afterwards, not the 4 of "abc" and its NUL.
    glShaderSource(shader, 1, &src, nullptr);
    linkp_fail_alloc = 1;
    glShaderSource(shader, 1, &src, nullptr);
    EXPECT_EQ(take_error(), oom);
    EXPECT_EQ(shaderiv(shader, GL_SHADER_SOURCE_LENGTH), 0) << "a failed update drops the source";
    // The shader has nothing to compile after the failed update. That is a compile status of 0 and
    // no GL error, unlike the failed allocation during the compile further down.
    glCompileShader(shader);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(shaderiv(shader, GL_COMPILE_STATUS), 0);

    glShaderSource(shader, 1, &src, nullptr);
    EXPECT_EQ(shaderiv(shader, GL_SHADER_SOURCE_LENGTH), 4) << "the next update makes a new linker shader";
    linkp_fail_alloc = 1;
    glCompileShader(shader);
    EXPECT_EQ(take_error(), oom) << "the compile itself failed";
    EXPECT_EQ(shaderiv(shader, GL_COMPILE_STATUS), 0);
    // Cleared in case a failure is still pending; it is not part of the fixture, so it would
    // otherwise hit an allocation in a later test.
    linkp_fail_alloc = 0;
}

/* ---- Program state ---- */

TEST_F(program_test, attach_detach_and_the_attached_list)
{
    const GLuint program = glCreateProgram();
    const GLuint fs = glCreateShader(GL_FRAGMENT_SHADER);
    const GLuint vs = glCreateShader(GL_VERTEX_SHADER);
    const GLuint vs2 = glCreateShader(GL_VERTEX_SHADER);
    // Attached fragment first, so that a list in attach order could not pass for the stage order
    // expected below.
    glAttachShader(program, fs);
    glAttachShader(program, vs);
    EXPECT_EQ(take_error(), no_error);

    // Attaching vs again also breaks the rule of one shader per stage, but the repeated attachment
    // is what gets reported: 5, not 6. None of these calls may change the attached set, which the
    // list below confirms.
    expect_errors({
        { "attach twice", [&] { glAttachShader(program, vs); }, { GLES_INVALID_OPERATION, 5 } },
        { "a second vertex shader", [&] { glAttachShader(program, vs2); }, { GLES_INVALID_OPERATION, 6 } },
        { "detach what is not attached", [&] { glDetachShader(program, vs2); }, { GLES_INVALID_OPERATION, 7 } },
        { "attach a program", [&] { glAttachShader(program, program); }, { GLES_INVALID_OPERATION, 44 } },
        { "attach to a shader", [&] { glAttachShader(vs, fs); }, { GLES_INVALID_OPERATION, 14 } },
        { "negative maxCount", [&] { glGetAttachedShaders(program, -1, nullptr, nullptr); }, { GLES_INVALID_VALUE, 10 } },
    });

    GLuint names[4] = { 0, 0, 0, 0 };
    GLsizei count = -1;
    glGetAttachedShaders(program, 4, &count, names);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(names[0], vs) << "vertex first, whatever the attach order";
    EXPECT_EQ(names[1], fs);
    // The count is the number of names written, not the number attached: 1 here although two
    // shaders are attached.
    glGetAttachedShaders(program, 1, &count, names);
    EXPECT_EQ(count, 1);
    // Detaching frees the vertex stage, so vs2, refused above, can now be attached.
    glDetachShader(program, vs);
    glAttachShader(program, vs2);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(programiv(program, GL_ATTACHED_SHADERS), 2);
}

TEST_F(program_test, queries_of_an_unlinked_program)
{
    const GLuint program = glCreateProgram();
    // The rows with INVALID_OPERATION differ in what they write: the compute work group size is
    // set to 0 although the call fails, while the geometry and tessellation queries leave the
    // value alone. GL_SHADER_TYPE is a shader query and so an unknown pname here.
    struct {
        GLenum pname;
        GLint value; /* -1: untouched */
        gles_test_error error;
    } cases[] = {
        { GL_LINK_STATUS, 0, no_error },
        { GL_DELETE_STATUS, 0, no_error },
        { GL_VALIDATE_STATUS, 0, no_error },
        { GL_INFO_LOG_LENGTH, 0, no_error },
        { GL_ATTACHED_SHADERS, 0, no_error },
        { GL_PROGRAM_BINARY_RETRIEVABLE_HINT, 0, no_error },
        { GL_PROGRAM_SEPARABLE, 0, no_error },
        { GL_PROGRAM_BINARY_LENGTH, 0, no_error },
        { GL_ACTIVE_ATTRIBUTES, 0, no_error },
        { GL_ACTIVE_UNIFORMS, 0, no_error },
        { GL_ACTIVE_UNIFORM_MAX_LENGTH, 0, no_error },
        { GL_ACTIVE_UNIFORM_BLOCKS, 0, no_error },
        { GL_TRANSFORM_FEEDBACK_VARYINGS, 0, no_error },
        { GL_ACTIVE_ATOMIC_COUNTER_BUFFERS, 0, no_error },
        { GL_TRANSFORM_FEEDBACK_BUFFER_MODE, GL_INTERLEAVED_ATTRIBS, no_error },
        { GL_COMPUTE_WORK_GROUP_SIZE, 0, { GLES_INVALID_OPERATION, 8 } },
        { GL_GEOMETRY_VERTICES_OUT, -1, { GLES_INVALID_OPERATION, 8 } },
        { GL_TESS_GEN_MODE, -1, { GLES_INVALID_OPERATION, 8 } },
        { GL_SHADER_TYPE, -1, { GLES_INVALID_ENUM, 11 } },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(programiv(program, c.pname), c.value) << std::hex << c.pname;
        EXPECT_EQ(take_error(), c.error) << std::hex << c.pname;
    }
    glGetProgramiv(program, GL_LINK_STATUS, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 61 }));
}

TEST_F(program_test, validation_and_the_program_info_log)
{
    const GLuint program = glCreateProgram();
    char buf[8];
    memset(buf, '#', sizeof(buf));
    GLsizei length = -1;
    // Even an empty log is terminated: with room for one byte the NUL is written and buf[1] keeps
    // its '#'.
    glGetProgramInfoLog(program, 1, &length, buf);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');
    EXPECT_EQ(length, 0);

    glValidateProgram(program);
    const std::string incomplete = "The program object is incomplete.";
    EXPECT_EQ(programiv(program, GL_VALIDATE_STATUS), 0);
    // The message has 33 characters, so the query must answer 34 with the NUL.
    EXPECT_EQ(programiv(program, GL_INFO_LOG_LENGTH), (GLint)incomplete.size() + 1);
    glGetProgramInfoLog(program, 1, &length, buf);
    EXPECT_EQ(buf[0], '\0') << "maxLength 1: only the NUL";
    EXPECT_EQ(length, 0);
    // Five bytes hold four characters and the NUL, and the returned length counts only the
    // characters.
    glGetProgramInfoLog(program, 5, &length, buf);
    EXPECT_STREQ(buf, "The ");
    EXPECT_EQ(length, 4);
    glGetProgramInfoLog(program, -1, &length, buf);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 9 }));

    /* Units of one sampler class each pass; a unit shared by a 2D and a
     * cube sampler does not. */
    set_result(program, fixture_result::make({ 0x1, 0x2, 0, 0, 0, 0, 0, 0, 0x4 }));
    glValidateProgram(program);
    EXPECT_EQ(programiv(program, GL_VALIDATE_STATUS), 1);
    EXPECT_EQ(programiv(program, GL_INFO_LOG_LENGTH), 0);
    set_result(program, fixture_result::make({ 0x1, 0x1 }));
    glValidateProgram(program);
    EXPECT_EQ(programiv(program, GL_VALIDATE_STATUS), 0);
    // The queried length includes the NUL, so the buffer fits the log exactly and the string
    // compare finds its end.
    std::vector<char> log((size_t)programiv(program, GL_INFO_LOG_LENGTH));
    glGetProgramInfoLog(program, (GLsizei)log.size(), nullptr, log.data());
    EXPECT_STREQ(log.data(), "Two or more active samplers of different type are assigned to the same texture unit.");
    EXPECT_EQ(take_error(), no_error);
}

TEST_F(program_test, parameters_and_transform_feedback_varyings)
{
    const GLuint program = glCreateProgram();
    // The hint can be read back at once, while GL_PROGRAM_SEPARABLE goes on answering 0 because
    // the program has not been linked.
    glProgramParameteri(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, 1);
    glProgramParameteri(program, GL_PROGRAM_SEPARABLE, 1);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(programiv(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT), 1);
    EXPECT_EQ(programiv(program, GL_PROGRAM_SEPARABLE), 0) << "only once linked";

    const char *names[] = { "a", "bb", "c", "d", "e" };
    // Sets a known state of two separate varyings for the rejected calls below to leave alone.
    glTransformFeedbackVaryings(program, 2, names, GL_SEPARATE_ATTRIBS);
    EXPECT_EQ(take_error(), no_error);

    // Five names are too many only in separate mode; the same five are accepted as interleaved at
    // the end of the test.
    expect_errors({
        { "hint 2", [&] { glProgramParameteri(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, 2); }, { GLES_INVALID_VALUE, 254 } },
        { "separable -1", [&] { glProgramParameteri(program, GL_PROGRAM_SEPARABLE, -1); }, { GLES_INVALID_VALUE, 254 } },
        { "parameter pname", [&] { glProgramParameteri(program, GL_LINK_STATUS, 1); }, { GLES_INVALID_ENUM, 11 } },
        { "five separate", [&] { glTransformFeedbackVaryings(program, 5, names, GL_SEPARATE_ATTRIBS); }, { GLES_INVALID_VALUE, 229 } },
        { "negative count", [&] { glTransformFeedbackVaryings(program, -1, names, GL_INTERLEAVED_ATTRIBS); }, { GLES_INVALID_VALUE, 17 } },
        { "no names", [&] { glTransformFeedbackVaryings(program, 1, nullptr, GL_INTERLEAVED_ATTRIBS); }, { GLES_INVALID_VALUE, 59 } },
        { "buffer mode", [&] { glTransformFeedbackVaryings(program, 1, names, GL_RGBA); }, { GLES_INVALID_ENUM, 217 } },
    });
    const gles_program_object *p = object(program, GLES_PROGRAM_KIND_PROGRAM);
    EXPECT_EQ(p->program.binary_retrievable_hint, 1) << "bad calls change nothing";
    /* The built-in vertex inputs are bound past the locations applications
     * may bind. */
    void *location = nullptr;
    // The lookup returns 0 when it finds the name. The location is stored in the pointer value
    // itself, so it is cast back and not dereferenced.
    EXPECT_EQ(cutils_dict_lookup(&p->program.attrib_bindings, "gl_VertexID", &location), 0);
    EXPECT_EQ((uintptr_t)location, 16u);
    EXPECT_EQ(cutils_dict_lookup(&p->program.attrib_bindings, "gl_InstanceID", &location), 0);
    EXPECT_EQ((uintptr_t)location, 17u);
    // The application has bound no attributes, so the two built-in inputs are the only entries.
    EXPECT_EQ(cutils_dict_count(&p->program.attrib_bindings), 2u);
    // ASSERT, since the lines below index the name list and need both entries to exist.
    ASSERT_EQ(p->program.varying_count, 2);
    EXPECT_STREQ(p->program.varying_names[0], "a");
    EXPECT_STREQ(p->program.varying_names[1], "bb");
    // The mode is kept as 1 for separate and 0 for interleaved, not as the GL enum.
    EXPECT_EQ(p->program.buffer_mode, 1u);

    // A successful call replaces the whole list and the mode; it does not add to the two names set
    // before.
    glTransformFeedbackVaryings(program, 5, names, GL_INTERLEAVED_ATTRIBS);
    EXPECT_EQ(take_error(), no_error) << "five interleaved are fine";
    EXPECT_EQ(p->program.varying_count, 5);
    EXPECT_STREQ(p->program.varying_names[4], "e");
    EXPECT_EQ(p->program.buffer_mode, 0u);
}

TEST_F(program_test, object_labels_of_both_kinds)
{
    const GLuint program = glCreateProgram();
    const GLuint shader = glCreateShader(GL_VERTEX_SHADER);
    glObjectLabel(GL_PROGRAM, program, -1, "prog");
    glObjectLabel(GL_SHADER, shader, -1, "shad");
    EXPECT_EQ(take_error(), no_error);
    char buf[16];
    GLsizei length = 0;
    glGetObjectLabel(GL_PROGRAM, program, sizeof(buf), &length, buf);
    EXPECT_STREQ(buf, "prog");
    glGetObjectLabel(GL_SHADER, shader, sizeof(buf), &length, buf);
    EXPECT_STREQ(buf, "shad");
    // A name of the wrong kind gets the same INVALID_VALUE and message as an unknown name here,
    // not the INVALID_OPERATION of the program and shader entry points.
    glObjectLabel(GL_PROGRAM, shader, -1, "x");
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 52 })) << "a shader is no program";
    glGetObjectLabel(GL_SHADER, 900, sizeof(buf), &length, buf);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 52 }));
}

/* ---- Threads ---- */

/* Two contexts of one share group on two threads create, attach, query
 * and delete at once; every object goes in the end (run under
 * ThreadSanitizer and AddressSanitizer too). */
TEST_F(program_test, two_threads_share_programs_and_shaders)
{
    gles_context *other = create(3, 2, ctx);
    ASSERT_NE(other, nullptr);
    const GLuint shared_program = glCreateProgram();
    const std::vector<uint8_t> bytes = container();
    // The worker calls the functions that take a context, so it does not depend on which context
    // is current on its thread.
    auto work = [&](gles_context *c, int seed) {
        for (int i = 0; i < 500; ++i) {
            const GLuint program = gles_create_program(c);
            const GLuint vs = gles_create_shader(c, GL_VERTEX_SHADER);
            const GLuint fs = gles_create_shader(c, GL_FRAGMENT_SHADER);
            gles_attach_shader(c, program, vs);
            gles_attach_shader(c, program, fs);
            // The seeds make the threads pick opposite stages in the same pass: at i = 0 seed 0
            // takes fs and seed 1 takes vs. As the threads drift apart they also compete for the
            // same stage, and then an attach may fail.
            gles_attach_shader(c, shared_program, (i + seed) % 2 ? vs : fs);
            gles_shader_binary(c, 1, &vs, GL_ZUNO_SHADER_BINARY_QXR, bytes.data(), (GLsizei)bytes.size());
            // Deleted while attached to the thread's own program, and perhaps to the shared one,
            // so the shader lives on until the last of them lets go.
            gles_delete_shader(c, vs);
            gles_program_instance *instance = gles_program_instance_lookup(c, shared_program, 1);
            if (instance) {
                gles_program_instance_sync(instance);
                gles_object_release(&instance->base);
            }
            GLint n = 0;
            gles_get_programiv(c, program, GL_ATTACHED_SHADERS, &n);
            // Two entries are enough, as only vertex and fragment shaders are attached and a
            // program takes one of each.
            GLuint attached[2];
            GLsizei count = 0;
            gles_get_attached_shaders(c, shared_program, 2, &count, attached);
            // The names may belong to the other thread's shaders and may be detached or gone by
            // now, so a detach is allowed to fail.
            for (GLsizei k = 0; k < count; ++k)
                gles_detach_shader(c, shared_program, attached[k]);
            gles_delete_program(c, program);
            gles_delete_shader(c, fs);
            // Reading the error also clears it, so a lost race does not surface in the take_error
            // check after the threads have ended.
            gles_get_error(c); /* the racing attaches and detaches may fail */
        }
    };
    std::thread a(work, ctx, 0);
    std::thread b(work, other, 1);
    a.join();
    b.join();
    // Deleted only after both joins, because the second thread works on this context until it
    // ends.
    gles_context_delete(other);
    EXPECT_EQ(glIsProgram(shared_program), GL_TRUE);
    // The shared program is current in neither context, so this delete removes it at once, along
    // with anything still attached.
    glDeleteProgram(shared_program);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(glIsProgram(shared_program), GL_FALSE);
}

} // namespace

namespace {

/* Programs with atomic counters link when their counters fit the limits
 * (eight in the compute and fragment stages, none in the vertex stage);
 * otherwise their link log says why, each line with the empty code. */
TEST_F(program_test, atomic_counter_limits_fail_the_link)
{
    const char *const passthrough = "#version 310 es\nvoid main() { gl_Position = vec4(0.0); }\n";
    // Counters are counted by declared array size, not by use: the shader touches one element of
    // each array, yet the log reports 5 + 4 = 9.
    const char *const nine = R"(#version 310 es
precision highp float;
layout(binding = 0) uniform atomic_uint a[5];
layout(binding = 1) uniform atomic_uint b[4];
out vec4 o;
void main() { o = vec4(float(atomicCounterIncrement(a[1]) + atomicCounter(b[2]))); }
)";
    // 5 + 3 = 8 counters, exactly at the limit. The second array sits at binding 7 and starts at
    // offset 4, neither of which adds to the count.
    const char *const eight = R"(#version 310 es
precision highp float;
layout(binding = 0) uniform atomic_uint a[5];
layout(binding = 7, offset = 4) uniform atomic_uint b[3];
out vec4 o;
void main() { o = vec4(float(atomicCounterIncrement(a[1]) + atomicCounter(b[2]))); }
)";
    const char *const vertex_counter = R"(#version 310 es
layout(binding = 0) uniform atomic_uint a;
void main() { atomicCounterIncrement(a); gl_Position = vec4(0.0); }
)";
    // Has no counters, so the one in the vertex shader is the only one in its program and just the
    // vertex limits are exceeded.
    const char *const nothing = "#version 310 es\nprecision highp float;\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n";
    // An empty log means the program must link. Nine fragment counters break the fragment and the
    // combined limit and so give two lines; one vertex counter breaks the vertex limits on
    // counters and on buffers but stays within the combined one.
    const struct {
        const char *name, *vertex, *fragment, *log;
    } cases[] = {
        { "eight fragment counters", passthrough, eight, "" },
        { "nine fragment counters", passthrough, nine,
          " The number of fragment atomic counters (9) is greater than the maximum number allowed (8).\n"
          " The number of combined atomic counters (9) is greater than the maximum number allowed (8).\n" },
        { "a vertex counter", vertex_counter, nothing,
          " The number of vertex atomic counters (1) is greater than the maximum number allowed (0).\n"
          " The number of vertex atomic counter buffers (1) is greater than the maximum number allowed (0).\n" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const GLuint program = glCreateProgram();
        const GLenum types[2] = { GL_VERTEX_SHADER, GL_FRAGMENT_SHADER };
        const char *const sources[2] = { c.vertex, c.fragment };
        for (uint32_t i = 0; i < 2; ++i) {
            const GLuint shader = glCreateShader(types[i]);
            glShaderSource(shader, 1, &sources[i], nullptr);
            glCompileShader(shader);
            // The compile must succeed even for the sources over a limit, because the limits are
            // checked at the link.
            EXPECT_EQ(shaderiv(shader, GL_COMPILE_STATUS), 1) << sources[i];
            glAttachShader(program, shader);
            // Deleted while attached, so the shader goes when the program is deleted at the end of
            // the pass.
            glDeleteShader(shader);
        }
        glLinkProgram(program);
        // A link refused for its counters is no GL error; it shows only in the link status and the
        // log.
        EXPECT_EQ(take_error(), no_error);
        EXPECT_EQ(programiv(program, GL_LINK_STATUS), c.log[0] ? 0 : 1);
        std::vector<char> log(4096, '\0');
        glGetProgramInfoLog(program, (GLsizei)log.size(), nullptr, log.data());
        // The whole log is compared, so a missing, extra or reordered line fails the case.
        EXPECT_EQ(std::string(log.data()), c.log);
        glDeleteProgram(program);
    }
}

} // namespace
