/* Program link and use through the gl entry points: the stage-set and
 * compile-status checks with their info logs, links of fixture containers
 * loaded with glShaderBinary reaching the linker (which does not yet hand
 * out programs without code), failed relinks, transform feedback's hold on
 * programs, and glUseProgram with the current-program query. */
#include <string.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "gles/linker/tests/link_test_util.h"
#include "gles_buffer_test_util.h"

namespace {

const gles_test_error no_error = { 0, 0 };
// Fixtures meant to link carry this core together with a zeroed vehw.minor. The test of refused
// containers leaves both at the builders' defaults for its vertex and fragment pair, and the
// linker turns that pair down as built for incompatible hardware.
const uint32_t KQ4 = cmpbe_chunk_VEHW_core_kq4;

// ABSENT attaches nothing for the stage. UNCOMPILED attaches a shader object that was given no
// code, which separates a "missing" stage from an "invalid" one in the info logs.
enum shader_state { ABSENT, COMPILED, UNCOMPILED };

/* A stand-in link result that only carries its reference count. */
gles_program_link_result *fake_result()
{
    // The caller owns the reference and hands it to set_result, which stores the pointer without
    // taking another. The result has no linked instance behind it, so it serves tests of link
    // status and glUseProgram but not those that look up or upload uniforms.
    gles_program_link_result *r = new gles_program_link_result();
    // The callback receives the address of the embedded counter, not of the result, so it steps
    // back to the enclosing object before deleting it. Dropping the last reference through
    // gles_object_release is therefore what frees the result; nothing here deletes it directly.
    cutils_refcount_init(&r->ref,
                         [](cutils_refcount *ref) { delete CUTILS_CONTAINER_OF(ref, gles_program_link_result, ref); });
    return r;
}

// Shared ground for the program tests. Shaders come from fixture containers through container()
// and shader(), link outcomes are read through programiv() and info_log(), and set_result() puts a
// program into the linked state without running the linker.
class program_link_test : public gles_context_test {
protected:
    // The container trees are built in this arena, which lives as long as the test object. The
    // serialized bytes are returned in vectors of their own, so a shader upload does not depend on
    // the tree once qcf2fx::write has run.
    qcf2fx::arena fixtures;

    // The value starts at -1 so that a query which stores nothing can be told from one that stores
    // 0; the table of counts further down expects both outcomes. There is room for one integer, so
    // the three-part work group size of a compute program has to be read into an array instead.
    GLint programiv(GLuint program, GLenum pname)
    {
        GLint v = -1;
        glGetProgramiv(program, pname, &v);
        return v;
    }
    std::string info_log(GLuint program)
    {
        // GL counts the terminating zero in this length, so the buffer holds the whole log and can
        // be read as a C string. A length of 0, or the -1 left by a failed query, gives an empty
        // string without allocating.
        const GLint n = programiv(program, GL_INFO_LOG_LENGTH);
        if (n <= 0)
            return "";
        std::vector<char> buf((size_t)n);
        glGetProgramInfoLog(program, n, nullptr, buf.data());
        return buf.data();
    }
    gles_program_object *object(GLuint name)
    {
        // The lookup takes a reference, and it is dropped again before returning. The pointer is
        // thus borrowed and good just as long as something else, such as the program's name, keeps
        // the object. An unknown name gives null, which callers that dereference the result must
        // rule out beforehand.
        gles_program_object *o = gles_program_object_lookup(ctx, name, GLES_PROGRAM_KIND_PROGRAM, 0, 0);
        if (o)
            gles_object_release(&o->base);
        return o;
    }
    void set_result(GLuint program, gles_program_link_result *result)
    {
        // Swaps in a result as a link would leave it, taking over the caller's reference and
        // releasing the one held before. The name must belong to an existing program. The pointer
        // is replaced under the object's mutex because link_result is shared state of the program
        // object.
        gles_program_object *p = object(program);
        pthread_mutex_lock(&p->base.mutex);
        if (p->program.link_result)
            gles_object_release(p->program.link_result);
        p->program.link_result = result;
        // The version goes up after the pointer is stored, with release order, so a thread that
        // reads the new version with acquire order also sees the new result. Without the change in
        // version, code that compares versions could go on using what it had remembered of the old
        // result.
        __atomic_add_fetch(&p->base.version, 1, __ATOMIC_RELEASE);
        pthread_mutex_unlock(&p->base.mutex);
    }
    /* The container bytes of a fixture stage for the validating target. */
    std::vector<uint8_t> container(GLenum type)
    {
        cmpbe_chunk_QCF2 *root = nullptr;
        // Builds the smallest container for a stage. The vertex and fragment variants both declare
        // v_color as four floats, so that the pair agrees on its interface and links. Everything
        // else falls to the tessellation branch, so a geometry type must not be passed here; the
        // tables use geometry just as absent or uncompiled.
        switch (type) {
        case GL_VERTEX_SHADER: {
            qcf2fx::vertex_desc d;
            d.attributes = { { "a_position", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4 } };
            d.varyings = { { "v_color", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4 } };
            d.uniforms = { { "u_mvp", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4, 4 } };
            d.core = KQ4;
            root = qcf2fx::vertex(fixtures, d);
            break;
        }
        case GL_FRAGMENT_SHADER: {
            qcf2fx::fragment_desc d;
            d.varyings = { { "v_color", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4 } };
            d.outputs = { { "o_color", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4, 0, 0, 0 } };
            d.core = KQ4;
            root = qcf2fx::fragment(fixtures, d);
            break;
        }
        case GL_COMPUTE_SHADER: {
            qcf2fx::compute_desc d;
            // Only the x size is given. A linked compute program later reports 8, 1, 1, so the
            // other two sizes come from the builder's defaults.
            d.x = 8;
            d.core = KQ4;
            root = qcf2fx::compute(fixtures, d);
            break;
        }
        default: {
            qcf2fx::tess_desc d;
            d.core = KQ4;
            root = type == GL_TESS_CONTROL_SHADER ? qcf2fx::tess_control(fixtures, d)
                                                  : qcf2fx::tess_evaluation(fixtures, d);
            break;
        }
        }
        // This has to come before the write, because the bytes are made from the tree as it stands
        // at that moment. It applies to whichever root the switch produced.
        root->vehw.minor = 0;
        return qcf2fx::write(root);
    }
    /* A shader of `type`: compiled from a fixture container, or never
     * compiled. */
    GLuint shader(GLenum type, shader_state state)
    {
        // The returned shader name is not recorded anywhere in the fixture. For an uncompiled
        // shader the name is all there is, as neither source nor binary is given to it.
        const GLuint s = glCreateShader(type);
        if (state == COMPILED) {
            // The named vector keeps the bytes in place for the whole glShaderBinary call, which
            // gets just a pointer and a length.
            const std::vector<uint8_t> bytes = container(type);
            glShaderBinary(1, &s, GL_ZUNO_SHADER_BINARY_QXR, bytes.data(), (GLsizei)bytes.size());
        }
        return s;
    }
};

// Runs one fresh program per row through attach, parameter setting and link, then compares status,
// log and binary length. The rows also pin the order of the checks where several could fail, so a
// change in that order shows up as a different log.
TEST_F(program_link_test, stage_sets_and_their_info_logs)
{
    // A null log means that the link must succeed. Some rows break more than one rule on purpose:
    // vertex with compute also lacks a fragment shader, yet the mix is reported, and when control
    // and fragment are both uncompiled the control shader is the one named.
    struct row {
        const char *what;
        shader_state vs, tcs, tes, gs, fs, cs;
        bool separable;
        bool varyings;
        const char *log;
    } rows[] = {
        { "vertex and compute", COMPILED, ABSENT, ABSENT, ABSENT, ABSENT, COMPILED, false, false,
          "Link failed because of the mix between a compute shader and a non-compute shader." },
        { "fragment and compute, separable", ABSENT, ABSENT, ABSENT, ABSENT, COMPILED, COMPILED, true, false,
          "Link failed because of the mix between a compute shader and a non-compute shader." },
        { "no stage", ABSENT, ABSENT, ABSENT, ABSENT, ABSENT, ABSENT, false, false,
          "Link failed because of missing shader." },
        { "no vertex", ABSENT, ABSENT, ABSENT, ABSENT, COMPILED, ABSENT, false, false,
          "Link failed because of missing vertex shader." },
        { "no fragment", COMPILED, ABSENT, ABSENT, ABSENT, ABSENT, ABSENT, false, false,
          "Link failed because of missing fragment shader." },
        { "control without evaluation", COMPILED, COMPILED, ABSENT, ABSENT, COMPILED, ABSENT, false, false,
          "Link failed because of missing tessellation evaluation shader." },
        { "evaluation without control", COMPILED, ABSENT, COMPILED, ABSENT, COMPILED, ABSENT, false, false,
          "Link failed because of missing tessellation control shader." },
        { "vertex not compiled", UNCOMPILED, ABSENT, ABSENT, ABSENT, COMPILED, ABSENT, false, false,
          "Link failed because of invalid vertex shader." },
        { "fragment not compiled", COMPILED, ABSENT, ABSENT, ABSENT, UNCOMPILED, ABSENT, false, false,
          "Link failed because of invalid fragment shader." },
        { "control not compiled", COMPILED, UNCOMPILED, COMPILED, ABSENT, UNCOMPILED, ABSENT, false, false,
          "Link failed because of invalid tessellation control shader." },
        { "evaluation not compiled", COMPILED, COMPILED, UNCOMPILED, ABSENT, COMPILED, ABSENT, false, false,
          "Link failed because of invalid tessellation evaluation shader." },
        { "geometry not compiled", COMPILED, ABSENT, ABSENT, UNCOMPILED, COMPILED, ABSENT, false, false,
          "Link failed because of invalid geometry shader." },
        { "compute not compiled", ABSENT, ABSENT, ABSENT, ABSENT, ABSENT, UNCOMPILED, false, false,
          "Link failed because of invalid compute shader." },
        { "separable fragment with varyings", ABSENT, ABSENT, ABSENT, ABSENT, COMPILED, ABSENT, true, true,
          "Link failed because the number of transform feedback varyings is > 0 and the program does not have a "
          "vertex, tessellation evaluation or geometry shader." },
        /* Sets that pass every check link (no log). */
        { "vertex and fragment", COMPILED, ABSENT, ABSENT, ABSENT, COMPILED, ABSENT, false, false, nullptr },
        { "separable fragment", ABSENT, ABSENT, ABSENT, ABSENT, COMPILED, ABSENT, true, false, nullptr },
        { "separable vertex with varyings", COMPILED, ABSENT, ABSENT, ABSENT, ABSENT, ABSENT, true, true, nullptr },
        { "compute", ABSENT, ABSENT, ABSENT, ABSENT, ABSENT, COMPILED, false, false, nullptr },
    };
    for (const row &r : rows) {
        const GLuint program = glCreateProgram();
        // Pairs the row's six states with their GL stage names, so that one loop can attach them.
        // A row with six ABSENT entries attaches nothing and reaches the link with an empty
        // program.
        const struct {
            GLenum type;
            shader_state state;
        } stages[] = {
            { GL_VERTEX_SHADER, r.vs },   { GL_TESS_CONTROL_SHADER, r.tcs }, { GL_TESS_EVALUATION_SHADER, r.tes },
            { GL_GEOMETRY_SHADER, r.gs }, { GL_FRAGMENT_SHADER, r.fs },      { GL_COMPUTE_SHADER, r.cs },
        };
        for (const auto &s : stages)
            if (s.state != ABSENT)
                glAttachShader(program, shader(s.type, s.state));
        // Separability and the capture list are set before glLinkProgram because GL applies both
        // at the next link. Set afterwards they would leave the result of this link unchanged.
        if (r.separable)
            glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
        if (r.varyings) {
            // v_color is an output of the vertex fixture, so the separable vertex row can capture
            // it. The separable fragment row names the same variable but has no stage to capture
            // from, and that is what its log reports.
            const char *name = "v_color";
            glTransformFeedbackVaryings(program, 1, &name, GL_INTERLEAVED_ATTRIBS);
        }
        // An error during setup ends the test here, so that a later mismatch in the link outcome
        // cannot be caused by a refused attach or parameter.
        ASSERT_EQ(take_error(), no_error) << r.what;
        glLinkProgram(program);
        EXPECT_EQ(take_error(), no_error) << r.what << ": link failures are only logged";
        // The status follows from the log column: a row with text expects 0, a row without expects
        // 1. The actual log is printed on a mismatch, which tells at once which check answered
        // instead.
        EXPECT_EQ(programiv(program, GL_LINK_STATUS), r.log ? 0 : 1) << r.what << ": " << info_log(program);
        EXPECT_EQ(info_log(program), r.log ? r.log : "") << r.what;
        /* A linked program carries its binary, an unlinked one none. */
        if (r.log)
            EXPECT_EQ(programiv(program, GL_PROGRAM_BINARY_LENGTH), 0) << r.what;
        else
            EXPECT_GT(programiv(program, GL_PROGRAM_BINARY_LENGTH), 16) << r.what;
    }
}

// Here the stage set is complete and the shaders accept their binaries, so the program-level
// checks pass and the refusal comes from the linker reading the containers. The failure still
// appears in the status and log, with no GL error raised.
TEST_F(program_link_test, the_linker_reports_refused_containers_in_the_info_log)
{
    /* Containers for another GPU: the linker's target check says so. */
    const std::vector<uint8_t> vertex = qcf2fx::write(qcf2fx::vertex(fixtures, qcf2fx::vertex_desc()));
    const std::vector<uint8_t> fragment = qcf2fx::write(qcf2fx::fragment(fixtures, qcf2fx::fragment_desc()));
    const GLuint program = glCreateProgram();
    const GLuint vs = glCreateShader(GL_VERTEX_SHADER);
    const GLuint fs = glCreateShader(GL_FRAGMENT_SHADER);
    // The upload itself is expected to raise no error even for the wrong target: the one
    // take_error check after the link covers both uploads as well. The mismatch comes to light
    // when the program is linked.
    glShaderBinary(1, &vs, GL_ZUNO_SHADER_BINARY_QXR, vertex.data(), (GLsizei)vertex.size());
    glShaderBinary(1, &fs, GL_ZUNO_SHADER_BINARY_QXR, fragment.data(), (GLsizei)fragment.size());
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(programiv(program, GL_LINK_STATUS), 0);
    // The comparison is exact, so the leading space and the closing newline belong to the linker's
    // text. Messages from the earlier stage-set checks have neither.
    EXPECT_EQ(info_log(program), " Shader is compiled for incompatible hardware version.\n");

    /* A compute container without a local size. */
    qcf2fx::compute_desc c;
    // Core and minor are set as in the usable fixtures so that this container gets past the target
    // check above. The missing local size is then what the linker has left to complain about.
    c.core = KQ4;
    cmpbe_chunk_QCF2 *root = qcf2fx::compute(fixtures, c);
    root->vehw.minor = 0;
    // The builder fills in a work group record, so it is taken out of the finished tree before
    // writing. The container is marked as ESSL 3.10, the language whose rule on a fixed local size
    // the expected message reports.
    root->ccom->kern.workgroup_size = nullptr;
    root->ccom->cmmn.vela.lang = cmpbe_chunk_VELA_lang_ESSL310;
    const std::vector<uint8_t> no_size = qcf2fx::write(root);
    const GLuint compute = glCreateProgram();
    const GLuint cs = glCreateShader(GL_COMPUTE_SHADER);
    glShaderBinary(1, &cs, GL_ZUNO_SHADER_BINARY_QXR, no_size.data(), (GLsizei)no_size.size());
    glAttachShader(compute, cs);
    glLinkProgram(compute);
    EXPECT_EQ(info_log(compute), " Program object contains compute shader without an input layout qualifier "
                                 "specifying  a fixed local size.\n");
    EXPECT_EQ(take_error(), no_error);
}

// Follows two programs through failed relinks, one that is not current and one that is. In both
// cases the program object loses its result at once, while the context's current program and
// current result stay put until a glUseProgram call succeeds.
TEST_F(program_link_test, a_failed_relink_unlinks_at_once_and_use_keeps_the_current_program)
{
    const GLuint current = glCreateProgram();
    const GLuint program = glCreateProgram();
    // The fake results stand for earlier successful links. Neither program has a shader attached,
    // so a real glLinkProgram on either fails in the stage-set check before the linker is reached.
    set_result(current, fake_result());
    set_result(program, fake_result());
    EXPECT_EQ(programiv(program, GL_LINK_STATUS), 1);
    glUseProgram(current);
    EXPECT_EQ(take_error(), no_error);

    glLinkProgram(program); /* no shaders */
    EXPECT_EQ(programiv(program, GL_LINK_STATUS), 0) << "the old result is gone before the checks";
    EXPECT_EQ(info_log(program), "Link failed because of missing shader.");
    // The program's earlier success no longer counts: its result is gone, so it is refused like
    // one that was not linked. The query below starts from -1, which no program name converts to
    // here, so an unanswered query would show.
    glUseProgram(program);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 8 }));
    GLint name = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &name);
    EXPECT_EQ(name, (GLint)current) << "a failed glUseProgram keeps the previous program";

    /* The current program's own failed relink: the context keeps using the
     * result it took, until another program is made current. */
    gles_program_link_result *taken = ctx->program.current_result;
    glLinkProgram(current);
    EXPECT_EQ(programiv(current, GL_LINK_STATUS), 0);
    EXPECT_EQ(ctx->program.current_result, taken);
    glGetIntegerv(GL_CURRENT_PROGRAM, &name);
    EXPECT_EQ(name, (GLint)current);
    // Naming the program that is already current is no shortcut past the link check. The call
    // fails because the object has no result, and the failure must not drop the result the context
    // is still using.
    glUseProgram(current);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 8 }));
    EXPECT_EQ(ctx->program.current_result, taken);

    // Zero is accepted without a link check and clears both the current program and the result
    // taken from it. Checking the two pointers as well as the GL query shows that the context
    // keeps nothing of the old program.
    glUseProgram(0);
    EXPECT_EQ(take_error(), no_error);
    glGetIntegerv(GL_CURRENT_PROGRAM, &name);
    EXPECT_EQ(name, 0);
    EXPECT_EQ(ctx->program.current, nullptr);
    EXPECT_EQ(ctx->program.current_result, nullptr);
}

// The cases run in order on one context, and the expected current program carries over from row to
// row. After "another" succeeds, the two refused calls must still report that program, and zero
// then clears it.
TEST_F(program_link_test, use_program_cases)
{
    const GLuint linked = glCreateProgram();
    const GLuint other = glCreateProgram();
    set_result(linked, fake_result());
    set_result(other, fake_result());
    // A shader name is of a known object but not a program, and it gives a different error from
    // the name 900, which belongs to nothing. Keeping both rows guards that distinction.
    const GLuint vs = glCreateShader(GL_VERTEX_SHADER);
    struct {
        const char *what;
        GLuint program;
        gles_test_error error;
        GLint current; /* GL_CURRENT_PROGRAM afterwards */
    } cases[] = {
        { "linked", linked, no_error, (GLint)linked },
        { "again", linked, no_error, (GLint)linked },
        { "another", other, no_error, (GLint)other },
        { "a shader", vs, { GLES_INVALID_OPERATION, 14 }, (GLint)other },
        { "unknown name", 900, { GLES_INVALID_VALUE, 4 }, (GLint)other },
        { "zero", 0, no_error, 0 },
    };
    for (const auto &c : cases) {
        glUseProgram(c.program);
        EXPECT_EQ(take_error(), c.error) << c.what;
        GLint name = -1;
        glGetIntegerv(GL_CURRENT_PROGRAM, &name);
        EXPECT_EQ(name, c.current) << c.what;
    }

    /* A program deleted while current stays current under its name. */
    glUseProgram(linked);
    // GL puts off the deletion of a program that is in use. The name therefore still answers the
    // current-program query, and the final glUseProgram(0) ends the use that held the deletion
    // back.
    glDeleteProgram(linked);
    GLint name = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &name);
    EXPECT_EQ(name, (GLint)linked);
    EXPECT_EQ(take_error(), no_error);
    glUseProgram(0);
}

// The capture state is set directly in the context's transform feedback object instead of through
// glBeginTransformFeedback, since a fake result has no varyings to capture. This isolates the two
// holds: one on changing the current program, one on relinking.
TEST_F(program_link_test, transform_feedback_holds_its_program)
{
    const GLuint program = glCreateProgram();
    set_result(program, fake_result());
    glUseProgram(program);
    gles_transform_feedback *x = gles_xfb_get_bound(ctx);
    ASSERT_NE(x, nullptr);

    /* Capture active and running: no program change, no relink of the
     * program it captures from. */
    x->active = 1;
    x->paused = 0;
    glUseProgram(0);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 225 }));
    GLint name = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &name);
    EXPECT_EQ(name, (GLint)program);
    // The lookup returns a reference of its own, which is released once the check is done.
    // Releasing it early would leave the writes to xfb_use resting on somebody else's reference.
    gles_program_instance *instance = gles_program_instance_lookup(ctx, program, 0);
    ASSERT_NE(instance, nullptr);
    // A nonzero use count on the instance is what makes the relink fail. This hold is separate
    // from the context's active flag, and the refusal comes before the old result is dropped: the
    // status stays 1, unlike after a relink that fails its shader checks.
    instance->xfb_use = 1;
    glLinkProgram(program);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 233 }));
    EXPECT_EQ(programiv(program, GL_LINK_STATUS), 1) << "the refused link changed nothing";
    // The count is put back to 0 by hand because no real capture raised it, so none will lower it
    // later.
    instance->xfb_use = 0;
    gles_object_release(&instance->base);

    /* Paused: the program may change. */
    x->paused = 1;
    glUseProgram(0);
    EXPECT_EQ(take_error(), no_error);
    glGetIntegerv(GL_CURRENT_PROGRAM, &name);
    EXPECT_EQ(name, 0);
    // Both flags are cleared so that the context is not left with a capture that was never begun
    // through GL when the fixture takes it down.
    x->active = 0;
    x->paused = 0;
}

TEST_F(program_link_test, link_limits_rows)
{
    // The limits are read as a flat array of words. Apart from the chosen rows, words 0 to 65 are
    // taken as eleven groups of six, with the last word at group * 6 + 5: group 0 gives word 5,
    // which is 4096, group 10 gives word 65, which is 60, and group 9 gives word 59, which must be
    // 0.
    const link_limits *limits = gles_program_link_limits();
    const struct {
        uint32_t word;
        uint32_t value;
    } rows[] = {
        { 0, 1024 },       { 1, 4096 },  { 5, 4096 },  { 6, 0xFFFFFFFFu }, { 7, 1024 }, { 12, 12 },
        { 19, 53248 },     { 24, 16 },   { 30, 8 },    { 31, 0 },          { 36, 35 },  { 55, 64 },
        { 65, 60 },        { 66, 72 },   { 67, 96 },   { 72, 47 },         { 74, 16 },  { 76, 16384 },
        { 77, 0x10000000u }, { 84, 256 }, { 88, 4 },
    };
    for (const auto &r : rows)
        EXPECT_EQ(limits->words[r.word], r.value) << "word " << r.word;
    /* The stage groups hold their compute and fragment limits at the ends. */
    for (uint32_t group = 0; group < 11; ++group)
        EXPECT_EQ(limits->words[group * 6 + 5] != 0, group != 9) << "group " << group;
}

// First checks which bindings are accepted, then opens the program's dictionary to see what they
// left behind. The second half is needed because some accepted calls store something other than
// what was passed: the empty name stores nothing and the long name is cut.
TEST_F(program_link_test, bind_attrib_location_cases)
{
    const GLuint program = glCreateProgram();
    const GLuint shader = glCreateShader(GL_VERTEX_SHADER);
    // The name is longer than the stored length. 2000 characters go in, and the dictionary is
    // expected to hold the first 1024 as the key.
    const std::string long_name(2000, 'a');
    struct {
        const char *what;
        GLuint program;
        GLuint index;
        const char *name;
        gles_test_error error;
    } cases[] = {
        { "index 16", program, 16, "a_pos", { GLES_INVALID_VALUE, 12 } },
        { "null name", program, 0, nullptr, { GLES_INVALID_VALUE, 59 } },
        { "reserved prefix", program, 0, "gl_Position", { GLES_INVALID_OPERATION, 13 } },
        { "empty name", program, 3, "", no_error },
        { "unknown program", 900, 0, "a_pos", { GLES_INVALID_VALUE, 4 } },
        { "a shader", shader, 0, "a_pos", { GLES_INVALID_OPERATION, 14 } },
        { "first binding", program, 3, "a_pos", no_error },
        { "rebinding", program, 15, "a_pos", no_error },
        { "index 0", program, 0, "a_uv", no_error },
        { "a name past the compared length", program, 7, long_name.c_str(), no_error },
    };
    // The order matters for a_pos: it is bound to 3 first and to 15 later, and the dictionary must
    // hold just the later value. Indices 15 and 16 mark the edge, the first accepted and the
    // second refused.
    for (const auto &c : cases) {
        glBindAttribLocation(c.program, c.index, c.name);
        EXPECT_EQ(take_error(), c.error) << c.what;
    }
    const cutils_dict *bindings = &object(program)->program.attrib_bindings;
    const struct {
        std::string name;
        // gl_VertexID and gl_InstanceID were not bound by this test, so they are in the dictionary
        // of a new program. Their indices 16 and 17 lie just past the 0 to 15 that an application
        // may use. With a_pos, a_uv and the cut name that makes five entries.
        uintptr_t index;
    } expected[] = {
        { "gl_VertexID", 16 }, { "gl_InstanceID", 17 }, { "a_pos", 15 }, { "a_uv", 0 }, { long_name.substr(0, 1024), 7 },
    };
    EXPECT_EQ(cutils_dict_count(bindings), 5u) << "the empty name bound nothing";
    for (const auto &e : expected) {
        // Index 0 is a valid binding and is stored as a null pointer, so null cannot mean "not
        // written". Starting from 99 makes a lookup that leaves the value alone visible for a_uv
        // too.
        void *value = reinterpret_cast<void *>(99);
        EXPECT_EQ(cutils_dict_lookup(bindings, e.name.c_str(), &value), 0) << e.name.substr(0, 16);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(value), e.index) << e.name.substr(0, 16);
    }
}


/* Programs the linker accepts. */
class linked_program_test : public program_link_test {
protected:
    const uint32_t FLOAT = cmpbe_chunk_TPGE_scalar_type_FLOAT, SINT = cmpbe_chunk_TPGE_scalar_type_SINT,
                   UINT = cmpbe_chunk_TPGE_scalar_type_UINT, BOOL = cmpbe_chunk_TPGE_scalar_type_BOOL;

    // Serializes a tree and loads it into a new shader of the given type. The caller sets the core
    // in the description; the minor number is cleared here, on the root, before the bytes are
    // written.
    GLuint stage(GLenum type, cmpbe_chunk_QCF2 *root)
    {
        root->vehw.minor = 0;
        const std::vector<uint8_t> bytes = qcf2fx::write(root);
        const GLuint s = glCreateShader(type);
        glShaderBinary(1, &s, GL_ZUNO_SHADER_BINARY_QXR, bytes.data(), (GLsizei)bytes.size());
        return s;
    }
    /* A mediump (16-bit) variable. */
    static qcf2fx::variable half(const char *name, uint32_t type, uint8_t size, uint8_t columns = 0)
    {
        // The size and column count describe the variable just as for a full-precision one; the
        // flag alone switches its storage to 16 bits. A column count of 0 means that it is no
        // matrix.
        qcf2fx::variable v{ name, type, size, columns };
        v.half = true;
        return v;
    }
    /* A vertex and fragment program with a uniform of each kind; with
     * `with_half` also mediump ones after them, laid out from byte 176 of
     * the vertex stage's uniforms and byte 16 of the fragment stage's. */
    GLuint linked_program(bool with_block = false, bool with_half = false)
    {
        // The order of the uniforms matters to the tests. Their sizes of 16, 4, 8, 4, 64, 32, 32
        // and 16 bytes add up to 176, counting u_mat23 as two columns of 16 bytes, which is where
        // the mediump ones begin. u_after stands right behind u_arr so that a write past the array
        // would be seen.
        qcf2fx::vertex_desc v;
        v.attributes = { { "a_position", FLOAT, 4 }, { "a_uv", FLOAT, 2 } };
        v.varyings = { { "v_color", FLOAT, 4 } };
        v.uniforms = { { "u_vec", FLOAT, 4 },      { "u_int", SINT, 1 },          { "u_uint", UINT, 2 },
                       { "u_bool", BOOL, 1 },      { "u_mat", FLOAT, 4, 4 },      { "u_mat23", FLOAT, 3, 2 },
                       { "u_arr", FLOAT, 4, 0, 2 }, { "u_after", FLOAT, 4 } };
        // The mediump uniforms are added at the end so that the full-precision ones keep their
        // places. A new uniform put before them would shift the byte offset that the upload test
        // reads at.
        if (with_half)
            for (const qcf2fx::variable &h :
                 { half("u_hvec", FLOAT, 4), half("u_hint", SINT, 2), half("u_huint", UINT, 1),
                   half("u_hbool", BOOL, 2), half("u_hmat", FLOAT, 2, 2) })
                v.uniforms.push_back(h);
        // The block has the declared binding 5 and two members, an integer and an array of three
        // vec4. It is used by the vertex stage alone, which the block queries check through the
        // two referenced-by properties.
        if (with_block)
            v.uniform_blocks = { { "Lights", "lights", 5, { { "count", SINT, 1 }, { "colors", FLOAT, 4, 0, 3 } } } };
        v.core = KQ4;
        qcf2fx::fragment_desc f;
        f.varyings = { { "v_color", FLOAT, 4 } };
        f.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 } };
        // u_vec is declared in both stages, so it counts as one active uniform while being stored
        // twice. An upload has to reach the storage of both stages; u_hvec extends the same
        // condition to 16-bit values.
        f.uniforms = { { "u_vec", FLOAT, 4 } };
        if (with_half)
            f.uniforms.push_back(half("u_hvec", FLOAT, 4));
        f.samplers = { { "s_tex", 2, 5 } }; /* a sampler2D at unit 2 */
        f.core = KQ4;
        const GLuint program = glCreateProgram();
        glAttachShader(program, stage(GL_VERTEX_SHADER, qcf2fx::vertex(fixtures, v)));
        glAttachShader(program, stage(GL_FRAGMENT_SHADER, qcf2fx::fragment(fixtures, f)));
        glLinkProgram(program);
        return program;
    }
    GLint loc(GLuint program, const char *name) { return glGetUniformLocation(program, name); }
};

// Walks one real link through the name queries, the counts and glUseProgram, with an unlinked
// program and a compute program as contrast. It ends with the counterpart of the failed relink: a
// successful relink does replace the current result.
TEST_F(linked_program_test, a_linked_program_answers_its_locations_and_becomes_current)
{
    const GLuint program = linked_program();
    EXPECT_EQ(take_error(), no_error);
    ASSERT_EQ(programiv(program, GL_LINK_STATUS), 1) << info_log(program);
    EXPECT_EQ(info_log(program), "");

    // Collects the locations so that each name is compared with those before it. Two uniforms
    // sharing a location would make an upload to one overwrite the other.
    std::vector<GLint> seen;
    for (const char *name : { "u_vec", "u_int", "u_uint", "u_bool", "u_mat", "u_mat23", "u_arr", "u_after", "s_tex" }) {
        const GLint l = loc(program, name);
        EXPECT_GE(l, 0) << name;
        for (GLint other : seen)
            EXPECT_NE(l, other) << name;
        seen.push_back(l);
    }
    // Elements of an array have consecutive locations, and the bare name stands for element 0.
    // u_arr has two elements, so "[2]" is out of range and gives -1 like an unknown name, without
    // an error.
    EXPECT_EQ(loc(program, "u_arr[1]"), loc(program, "u_arr") + 1);
    EXPECT_EQ(loc(program, "u_arr[0]"), loc(program, "u_arr"));
    EXPECT_EQ(loc(program, "u_arr[2]"), -1);
    EXPECT_EQ(loc(program, "missing"), -1);
    EXPECT_EQ(loc(program, ""), -1);
    EXPECT_GE(glGetAttribLocation(program, "a_position"), 0);
    EXPECT_EQ(glGetAttribLocation(program, "v_color"), -1);
    EXPECT_EQ(glGetFragDataLocation(program, "o_color"), 0);
    EXPECT_EQ(take_error(), no_error);

    // Both cases return -1, but a program without a link result also raises an error. The missing
    // names above raise none, as the check before this block shows.
    const GLuint unlinked = glCreateProgram();
    EXPECT_EQ(loc(unlinked, "u_vec"), -1);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 8 }));

    /* A compute program has no fragment outputs. */
    const GLuint compute = glCreateProgram();
    glAttachShader(compute, shader(GL_COMPUTE_SHADER, COMPILED));
    glLinkProgram(compute);
    ASSERT_EQ(programiv(compute, GL_LINK_STATUS), 1) << info_log(compute);
    EXPECT_EQ(glGetFragDataLocation(compute, "o_color"), -1);
    EXPECT_EQ(take_error(), no_error);

    /* The linked program's counts. */
    const struct {
        GLenum pname;
        GLint value;
        gles_test_error error;
    } counts[] = {
        { GL_ACTIVE_UNIFORMS, 9, no_error },
        { GL_ACTIVE_UNIFORM_MAX_LENGTH, 9, no_error }, /* "u_arr[0]" */
        { GL_ACTIVE_ATTRIBUTES, 2, no_error },
        { GL_ACTIVE_ATTRIBUTE_MAX_LENGTH, 11, no_error },
        { GL_ACTIVE_UNIFORM_BLOCKS, 0, no_error },
        { GL_TRANSFORM_FEEDBACK_BUFFER_MODE, GL_INTERLEAVED_ATTRIBS, no_error },
        { GL_COMPUTE_WORK_GROUP_SIZE, 0, { GLES_INVALID_OPERATION, 7 } },
        { GL_GEOMETRY_VERTICES_OUT, -1, { GLES_INVALID_OPERATION, 285 } },
        { GL_TESS_GEN_MODE, -1, { GLES_INVALID_OPERATION, 284 } },
        { GL_TESS_CONTROL_OUTPUT_VERTICES, -1, { GLES_INVALID_OPERATION, 283 } },
    };
    for (const auto &c : counts) {
        EXPECT_EQ(programiv(program, c.pname), c.value) << std::hex << c.pname;
        EXPECT_EQ(take_error(), c.error) << std::hex << c.pname;
    }
    // This property returns three integers, so it needs an array and cannot go through programiv.
    GLint size[3] = { -1, -1, -1 };
    glGetProgramiv(compute, GL_COMPUTE_WORK_GROUP_SIZE, size);
    EXPECT_EQ(size[0], 8);
    EXPECT_EQ(size[1], 1);
    EXPECT_EQ(size[2], 1);

    /* Relinking the current program makes its new result current. */
    glUseProgram(program);
    // The old pointer is kept for comparing addresses and must not be dereferenced after the
    // relink, as the context may by then have released its reference. The new current result has
    // to be the very object that the program itself holds.
    gles_program_link_result *first = ctx->program.current_result;
    ASSERT_NE(first, nullptr);
    glLinkProgram(program);
    ASSERT_EQ(programiv(program, GL_LINK_STATUS), 1);
    EXPECT_NE(ctx->program.current_result, first);
    EXPECT_EQ(ctx->program.current_result, object(program)->program.link_result);
    GLint name = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &name);
    EXPECT_EQ(name, (GLint)program);
    glUseProgram(0);
}

// Tries glUniform calls of various shapes against uniforms of known types, then reads back a few
// values to see that refused calls stored nothing. The expected detail numbers differ by reason,
// so the table also fixes which check answers first.
TEST_F(linked_program_test, uploads_are_checked_against_the_uniform_type)
{
    const GLuint program = linked_program();
    ASSERT_EQ(programiv(program, GL_LINK_STATUS), 1) << info_log(program);
    // With no program current there is nothing for location 0 to refer to, so the call fails
    // before location or type can matter.
    glUniform1f(0, 1.0f);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 19 })) << "no current program";
    glUseProgram(program);
    const GLint vec = loc(program, "u_vec"), i = loc(program, "u_int"), u = loc(program, "u_uint"),
                b = loc(program, "u_bool"), mat = loc(program, "u_mat"), mat23 = loc(program, "u_mat23"),
                tex = loc(program, "s_tex");
    // Sixteen zeros are enough for the largest read in the table, a single 4x4 matrix. Their
    // values play no part in the outcome.
    const GLfloat f16[16] = {};
    // The second unit is the first one out of range. s_tex is no array, so a count of 2 could also
    // be refused as it is for u_vec; expecting 62 shows that the unit values are looked at before
    // that.
    const GLint two_units[] = { 1, 96 };
    // The calls are kept as functions and run in order by the loop below. They capture the
    // locations by reference, which holds because they run while those variables are in scope. The
    // order matters for the read-backs: the last accepted sampler unit is 95 and the last accepted
    // boolean is 0.
    struct {
        const char *what;
        std::function<void()> call;
        gles_test_error error;
    } cases[] = {
        { "float call on an int", [&] { glUniform1f(i, 1.0f); }, { GLES_INVALID_OPERATION, 27 } },
        { "int call on a float", [&] { glUniform4i(vec, 1, 2, 3, 4); }, { GLES_INVALID_OPERATION, 26 } },
        { "signed call on a uint", [&] { glUniform2i(u, 1, 2); }, { GLES_INVALID_OPERATION, 166 } },
        { "unsigned call on an int", [&] { glUniform1ui(i, 1); }, { GLES_INVALID_OPERATION, 167 } },
        { "bool from int", [&] { glUniform1i(b, 7); }, no_error },
        { "bool from float", [&] { glUniform1f(b, 0.5f); }, no_error },
        { "bool from uint", [&] { glUniform1ui(b, 0); }, no_error },
        { "vector call on a matrix", [&] { glUniform4fv(mat, 1, f16); }, { GLES_INVALID_OPERATION, 23 } },
        { "matrix call on a vector", [&] { glUniformMatrix4fv(vec, 1, GL_FALSE, f16); }, { GLES_INVALID_OPERATION, 21 } },
        { "matrix of another size", [&] { glUniformMatrix3fv(mat, 1, GL_FALSE, f16); }, { GLES_INVALID_OPERATION, 23 } },
        { "2x3 on a 2x3", [&] { glUniformMatrix2x3fv(mat23, 1, GL_TRUE, f16); }, no_error },
        { "size mismatch", [&] { glUniform3f(vec, 1, 2, 3); }, { GLES_INVALID_OPERATION, 23 } },
        { "count 2 on a non-array", [&] { glUniform4fv(vec, 2, f16); }, { GLES_INVALID_OPERATION, 20 } },
        { "negative count", [&] { glUniform4fv(vec, -1, f16); }, { GLES_INVALID_VALUE, 17 } },
        { "null values", [&] { glUniform4fv(vec, 1, nullptr); }, { GLES_INVALID_VALUE, 59 } },
        { "float call on a sampler", [&] { glUniform1f(tex, 1.0f); }, { GLES_INVALID_OPERATION, 24 } },
        { "unit 95", [&] { glUniform1i(tex, 95); }, no_error },
        { "unit 96", [&] { glUniform1i(tex, 96); }, { GLES_INVALID_VALUE, 62 } },
        { "an array with one bad unit", [&] { glUniform1iv(tex, 2, two_units); }, { GLES_INVALID_VALUE, 62 } },
        { "location -1", [&] { glUniform1f(-1, 1.0f); }, no_error },
        { "location -2", [&] { glUniform1f(-2, 1.0f); }, { GLES_INVALID_OPERATION, 16 } },
        { "unused location", [&] { glUniform1f(900, 1.0f); }, { GLES_INVALID_OPERATION, 16 } },
    };
    for (const auto &c : cases) {
        c.call();
        EXPECT_EQ(take_error(), c.error) << c.what;
    }
    // Unit 95 was accepted before the two refused calls with 96. Reading 95 also rules out that
    // the array call stored its valid first unit, 1, before it came to the bad one.
    GLint unit = -1;
    glGetUniformiv(program, tex, &unit);
    EXPECT_EQ(unit, 95) << "refused units stored nothing";
    // The boolean was set from 7, then 0.5, then 0, so 0 shows that the last of the three
    // conversions took effect.
    GLint flag = -1;
    glGetUniformiv(program, b, &flag);
    EXPECT_EQ(flag, 0);
    /* The transposed 2x3 upload is kept column-major: 2 columns of 3. */
    const GLfloat rows[6] = { 1, 2, 3, 4, 5, 6 }; /* 3 rows of 2 */
    // With the transpose flag the input is read row by row, so column c, row r comes from rows[r *
    // 2 + c]. Position 1 of the result is column 0, row 1, taken from rows[2], which is 3.
    glUniformMatrix2x3fv(mat23, 1, GL_TRUE, rows);
    GLfloat got[6] = {};
    glGetUniformfv(program, mat23, got);
    const GLfloat columns[6] = { 1, 3, 5, 2, 4, 6 };
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(got[k], columns[k]) << k;
    EXPECT_EQ(take_error(), no_error);
    glUseProgram(0);
}

// Uses uploads by program name to show that a count running past an array's end is cut silently,
// from element 0 and from a later element. The size check of glGetnUniformfv follows on the same
// program.
TEST_F(linked_program_test, array_uploads_stop_at_the_array_end)
{
    const GLuint program = linked_program();
    ASSERT_EQ(programiv(program, GL_LINK_STATUS), 1) << info_log(program);
    const GLint arr = loc(program, "u_arr"), after = loc(program, "u_after");
    GLfloat values[12];
    for (int k = 0; k < 12; ++k)
        values[k] = (GLfloat)(k + 1);
    // u_after follows u_arr in the fixture, so filling it with -1 turns it into a guard: an upload
    // that ran on past the array would replace these values.
    const GLfloat marker[4] = { -1, -1, -1, -1 };
    glProgramUniform4fv(program, after, 1, marker);
    // The array has two elements, so of the three vec4 given the first two are kept, 1 to 4 and 5
    // to 8. Element 1 therefore starts with 5, and the extra element raises no error.
    glProgramUniform4fv(program, arr, 3, values);
    EXPECT_EQ(take_error(), no_error);
    GLfloat got[4];
    glGetUniformfv(program, arr + 1, got);
    EXPECT_EQ(got[0], 5.0f) << "two elements stored";
    // Starting at element 1 there is room for one vec4, so the count of 3 is cut to 1. Element 1
    // takes the values 9 to 12, while element 0 still starts with 1.
    glProgramUniform4fv(program, arr + 1, 3, values + 8);
    glGetUniformfv(program, arr + 1, got);
    EXPECT_EQ(got[0], 9.0f);
    glGetUniformfv(program, after, got);
    EXPECT_EQ(got[0], -1.0f) << "from element 1 one element fits; the next uniform is untouched";
    glGetUniformfv(program, arr, got);
    EXPECT_EQ(got[0], 1.0f);

    /* glGetn: a vec4 needs 16 bytes. */
    GLfloat four[4] = { 7, 7, 7, 7 };
    // The size argument is in bytes, not in components: 15 falls one short of four floats and 16
    // is just enough. The array is filled with 7 so that a partial write by the refused call would
    // show.
    glGetnUniformfv(program, after, 15, four);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 170 }));
    EXPECT_EQ(four[0], 7.0f) << "nothing written";
    glGetnUniformfv(program, after, 16, four);
    EXPECT_EQ(four[0], -1.0f);
    glGetnUniformfv(program, after, 0, four);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 170 }));
    glGetUniformfv(program, after, nullptr);
    // The first call collects the error for the null pointer. The second one shows that nothing
    // else was pending, so the reads in between raised no error of their own.
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 61 }));
    EXPECT_EQ(take_error(), no_error);
}

/* Float uniforms read through the integer getters round to nearest (ties
 * to even, as every state query) and saturate; NaN reads 0. Any value an
 * application stores reads back without leaving the integer range. */
TEST_F(linked_program_test, float_values_read_as_integers_round_and_saturate)
{
    // The link status is not asserted in this test, so if the fixture stops linking the failure
    // shows up in the checks of values and errors below.
    const GLuint program = linked_program();
    const GLint vec = loc(program, "u_vec");
    struct read_case {
        float value;
        GLint as_int;
        GLuint as_uint;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // 2.5 and 3.5 are both ties and go to the even neighbours 2 and 4. 0.49999997 is there because
    // adding 0.5 and truncating would give 1 in float arithmetic. 4e9 is above the signed range
    // but within the unsigned one, so the two getters must differ, and negative values read 0 as
    // unsigned.
    const read_case cases[] = {
        { 2.5f, 2, 2u },           { -2.5f, -2, 0u },         { 3.5f, 4, 4u },
        { 0.49999997f, 0, 0u },    { -7.75f, -8, 0u },        { 1e30f, INT32_MAX, UINT32_MAX },
        { -1e30f, INT32_MIN, 0u }, { 4e9f, INT32_MAX, 4000000000u }, { nan, 0, 0u },
        { inf, INT32_MAX, UINT32_MAX },
    };
    for (const read_case &c : cases) {
        const GLfloat v[4] = { c.value, 0, 0, 0 };
        glProgramUniform4fv(program, vec, 1, v);
        // Both arrays begin at 7, a value that appears in no expected result, so a component the
        // getter skipped would be noticed. Component 1 is checked against the 0 that was uploaded.
        GLint i[4] = { 7, 7, 7, 7 };
        GLuint u[4] = { 7, 7, 7, 7 };
        glGetUniformiv(program, vec, i);
        glGetUniformuiv(program, vec, u);
        EXPECT_EQ(i[0], c.as_int) << c.value;
        EXPECT_EQ(u[0], c.as_uint) << c.value;
        EXPECT_EQ(i[1], 0);
        EXPECT_EQ(take_error(), no_error) << c.value;
    }
    /* Integers read as floats. */
    const GLint ints[1] = { -5 };
    glProgramUniform1iv(program, loc(program, "u_int"), 1, ints);
    GLfloat f = 0;
    glGetUniformfv(program, loc(program, "u_int"), &f);
    EXPECT_EQ(f, -5.0f);
    // 4000000000 equals 15625000 x 2^8, and 15625000 fits the 24 significant bits of a float. The
    // conversion is therefore exact, and the comparison can use equality.
    const GLuint uints[2] = { 4000000000u, 1 };
    glProgramUniform2uiv(program, loc(program, "u_uint"), 1, uints);
    GLfloat two[2] = {};
    glGetUniformfv(program, loc(program, "u_uint"), two);
    EXPECT_EQ(two[0], 4e9f);
}

/* Random values through the current program's cached uploads and through
 * the program name's validating path land in the same bytes of every stage
 * that keeps them, and read back as GL converts them. Program b gets a
 * request of another count (0) before each upload, which replaces its
 * cached request, so b is validated every time. */
TEST_F(linked_program_test, both_upload_paths_store_the_same_bytes)
{
    // The seed can be set from the environment to repeat a failing run; otherwise a fixed one is
    // used, so that ordinary runs all see the same values. The trace message prints it with each
    // failure.
    const char *env = getenv("ZUNO_TEST_SEED");
    const uint32_t seed = env ? (uint32_t)strtoul(env, nullptr, 10) : 20261220u;
    SCOPED_TRACE(testing::Message() << "ZUNO_TEST_SEED=" << seed);
    std::mt19937 rng(seed);
    // Both programs are linked from identical fixtures, so their storage has the same layout and
    // can be compared byte for byte. Program a is made current and takes the glUniform calls,
    // while b is addressed by name and stays out of the context.
    const GLuint a = linked_program(false, true), b = linked_program(false, true);
    ASSERT_EQ(programiv(a, GL_LINK_STATUS), 1);
    ASSERT_EQ(programiv(b, GL_LINK_STATUS), 1);
    glUseProgram(a);
    std::uniform_real_distribution<float> real(-100.0f, 100.0f);
    /* Values a half holds exactly: m x 2^e with |m| < 2^11. */
    auto exact_half = [&rng] {
        return std::ldexp((float)((int32_t)(rng() % 4095u) - 2047), (int)(rng() % 13u) - 8);
    };
    for (int round = 0; round < 50; ++round) {
        GLfloat fv[16];
        GLint iv[4];
        GLuint uv[4];
        // About one value in four is forced to zero. A random real would hardly ever be exactly 0,
        // and then the boolean uploads would not get to store false.
        for (auto &x : fv)
            x = rng() % 4 == 0 ? 0.0f : real(rng);
        for (auto &x : iv)
            x = (GLint)rng();
        for (auto &x : uv)
            x = rng();
        const GLboolean transpose = rng() % 2 ? GL_TRUE : GL_FALSE;
        glUniform4fv(loc(a, "u_vec"), 1, fv);
        // A count of 0 stores no elements, so it changes no data and serves just to displace b's
        // remembered request. The same pair of calls follows for most of the other uniforms.
        glProgramUniform4fv(b, loc(b, "u_vec"), 0, fv);
        glProgramUniform4fv(b, loc(b, "u_vec"), 1, fv);
        glUniform1iv(loc(a, "u_int"), 1, iv);
        glProgramUniform1iv(b, loc(b, "u_int"), 0, iv);
        glProgramUniform1iv(b, loc(b, "u_int"), 1, iv);
        glUniform2uiv(loc(a, "u_uint"), 1, uv);
        glProgramUniform2uiv(b, loc(b, "u_uint"), 0, uv);
        glProgramUniform2uiv(b, loc(b, "u_uint"), 1, uv);
        // glUniform1f carries no count, so there is no request of count 0 to send first. The
        // boolean takes its value from fv[1], which the read-back further down relies on.
        glUniform1f(loc(a, "u_bool"), fv[1]);
        glProgramUniform1f(b, loc(b, "u_bool"), fv[1]);
        glUniformMatrix4fv(loc(a, "u_mat"), 1, transpose, fv);
        glProgramUniformMatrix4fv(b, loc(b, "u_mat"), 1, transpose, fv);
        glUniformMatrix2x3fv(loc(a, "u_mat23"), 1, GL_FALSE, fv + 4);
        glProgramUniformMatrix2x3fv(b, loc(b, "u_mat23"), 0, GL_FALSE, fv + 4);
        glProgramUniformMatrix2x3fv(b, loc(b, "u_mat23"), 1, GL_FALSE, fv + 4);
        /* The whole array, then from element 1 (one element fits). */
        glUniform4fv(loc(a, "u_arr"), 2, fv);
        glProgramUniform4fv(b, loc(b, "u_arr"), 0, fv);
        glProgramUniform4fv(b, loc(b, "u_arr"), 2, fv);
        // Element 1 was just filled from fv[4] to fv[7] and is now overwritten from fv[8] on, with
        // one vec4 fitting. The final contents are fv[0] to fv[3] followed by fv[8] to fv[11].
        glUniform4fv(loc(a, "u_arr") + 1, 3, fv + 8);
        glProgramUniform4fv(b, loc(b, "u_arr") + 1, 0, fv + 8);
        glProgramUniform4fv(b, loc(b, "u_arr") + 1, 3, fv + 8);
        /* The mediump uniforms keep 16-bit values. */
        GLfloat hv[8];
        GLint hi[2];
        for (auto &x : hv)
            x = rng() % 4 == 0 ? 0.0f : exact_half();
        // The range -32768 to 32767 is just what a signed 16-bit integer holds, so the signed
        // read-back returns the value unchanged. The unsigned value below is likewise kept to 0 to
        // 65535.
        for (auto &x : hi)
            x = (GLint)(rng() % 65536u) - 32768;
        const GLuint hu = rng() % 65536u;
        glUniform4fv(loc(a, "u_hvec"), 1, hv);
        glProgramUniform4fv(b, loc(b, "u_hvec"), 0, hv);
        glProgramUniform4fv(b, loc(b, "u_hvec"), 1, hv);
        glUniform2iv(loc(a, "u_hint"), 1, hi);
        glProgramUniform2iv(b, loc(b, "u_hint"), 0, hi);
        glProgramUniform2iv(b, loc(b, "u_hint"), 1, hi);
        glUniform1uiv(loc(a, "u_huint"), 1, &hu);
        glProgramUniform1uiv(b, loc(b, "u_huint"), 0, &hu);
        glProgramUniform1uiv(b, loc(b, "u_huint"), 1, &hu);
        glUniform2iv(loc(a, "u_hbool"), 1, hi);
        glProgramUniform2iv(b, loc(b, "u_hbool"), 1, hi);
        glUniformMatrix2fv(loc(a, "u_hmat"), 1, transpose, hv + 4);
        glProgramUniformMatrix2fv(b, loc(b, "u_hmat"), 0, transpose, hv + 4);
        glProgramUniformMatrix2fv(b, loc(b, "u_hmat"), 1, transpose, hv + 4);
        ASSERT_EQ(take_error(), no_error);
        // The first round is left out because a request has to be seen once before it can count as
        // repeated. From the second round on, program a has sent the same shapes of request
        // before.
        if (round > 0) {
            /* The current program's repeated requests are cached. */
            const gles_uniform_value_map &map = object(a)->program.link_result->values;
            for (const char *name : { "u_vec", "u_int", "u_uint", "u_mat23", "u_arr", "u_hvec", "u_hint", "u_huint" })
                ASSERT_NE(map.values[map.locations[loc(a, name)]].cache_elements, 0u) << name;
            EXPECT_EQ(map.values[map.locations[loc(a, "u_bool")]].cache_elements, 0u) << "booleans are converted";
            // Whether u_mat is cached depends on this round's transpose flag, as the latest upload
            // decides. A plain upload caches its one matrix, a transposed one leaves 0.
            EXPECT_EQ(map.values[map.locations[loc(a, "u_mat")]].cache_elements, transpose ? 0u : 1u)
                << "transposed matrices are reordered";
        }

        // The whole host block of each stage is compared, not just the uniforms written, so a
        // stray write by either path is caught too. A stage missing in one program must be missing
        // in the other as well.
        const link_program_instance *ia = object(a)->program.link_result->instance;
        const link_program_instance *ib = object(b)->program.link_result->instance;
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
            const link_stage_storage *ga = ia->stage_storage[s], *gb = ib->stage_storage[s];
            ASSERT_EQ(ga == nullptr, gb == nullptr);
            if (ga) {
                ASSERT_EQ(memcmp(ga->host_block, gb->host_block, ga->host_block_size), 0) << "stage " << s;
            }
        }
        /* Read back as GL converts: floats as they are, rounded to int,
         * integers as floats, booleans as 0 or 1. */
        GLfloat got[16];
        glGetUniformfv(b, loc(b, "u_vec"), got);
        for (int k = 0; k < 4; ++k)
            ASSERT_EQ(got[k], fv[k]);
        GLint ints[4];
        glGetUniformiv(b, loc(b, "u_vec"), ints);
        // std::nearbyint follows the current rounding mode, which by default is to nearest with
        // ties to even, the rule expected of the integer getter.
        for (int k = 0; k < 4; ++k)
            ASSERT_EQ(ints[k], (GLint)std::nearbyint(fv[k])) << fv[k];
        glGetUniformfv(b, loc(b, "u_int"), got);
        ASSERT_EQ(got[0], (GLfloat)iv[0]);
        GLuint uints[2];
        glGetUniformuiv(b, loc(b, "u_uint"), uints);
        ASSERT_EQ(uints[0], uv[0]);
        ASSERT_EQ(uints[1], uv[1]);
        glGetUniformiv(b, loc(b, "u_bool"), ints);
        ASSERT_EQ(ints[0], fv[1] != 0.0f ? 1 : 0);
        glGetUniformfv(b, loc(b, "u_mat"), got);
        // The value at position k is column k / 4, row k % 4. After a transposed upload it comes
        // from row k % 4 of the input: position 1 reads fv[4], and position 4 reads fv[1].
        for (int k = 0; k < 16; ++k)
            ASSERT_EQ(got[k], transpose ? fv[(k % 4) * 4 + k / 4] : fv[k]) << k;
        // Two reads of one element each, from the two array locations. The second half must match
        // fv[8] to fv[11], hence the jump of 4 in the index from k = 4 on.
        glGetUniformfv(a, loc(a, "u_arr"), got);
        glGetUniformfv(a, loc(a, "u_arr") + 1, got + 4);
        for (int k = 0; k < 8; ++k)
            ASSERT_EQ(got[k], fv[k < 4 ? k : k + 4]) << k;

        /* The 16-bit words each stage keeps, against an independent
         * conversion: halves of exact values, integers cut to their low
         * 16 bits, booleans all ones, matrices column-major; the fixture
         * lays the variables out one after the other. */
        auto half_bits = [](float f) -> uint16_t {
            if (f == 0.0f)
                return std::signbit(f) ? 0x8000u : 0u;
            // frexp puts m in [0.5, 1), so the usual exponent of the number is e - 1. Scaling m by
            // 2^11 gives 1024 to 2047, and the mask removes the leading bit, which a half does not
            // store.
            int e = 0;
            const float m = std::frexp(std::fabs(f), &e); /* f = m x 2^e, m in [0.5, 1) */
            const uint16_t sign = f < 0.0f ? 0x8000u : 0u;
            if (e - 1 < -14) /* subnormal: a multiple of 2^-24 */
                return (uint16_t)(sign | (uint16_t)std::ldexp(std::fabs(f), 24));
            return (uint16_t)(sign | (uint16_t)(e - 1 + 15) << 10 | ((uint16_t)std::ldexp(m, 11) & 0x3FFu));
        };
        // The words are listed in the order in which the fixture declares the mediump uniforms:
        // four for u_hvec, two for u_hint, one for u_huint, two for u_hbool and four for u_hmat,
        // 13 in all. A change to the fixture's order has to be repeated here.
        std::vector<uint16_t> expected;
        for (int k = 0; k < 4; ++k)
            expected.push_back(half_bits(hv[k]));
        // The cast keeps the low 16 bits, so a negative value stays in two's complement: -2
        // becomes 0xFFFE.
        expected.push_back((uint16_t)hi[0]);
        expected.push_back((uint16_t)hi[1]);
        expected.push_back((uint16_t)hu);
        expected.push_back(hi[0] ? 0xFFFFu : 0u);
        expected.push_back(hi[1] ? 0xFFFFu : 0u);
        // The matrix comes from hv[4] on. When transposed, positions 1 and 2 change places:
        // position 1 reads hv[6] and position 2 reads hv[5], while 0 and 3 stay.
        for (int k = 0; k < 4; ++k)
            expected.push_back(half_bits(hv[4 + (transpose ? (k % 2) * 2 + k / 2 : k)]));
        for (const GLuint p : { a, b }) {
            const link_stage_storage *vs = object(p)->program.link_result->instance->stage_storage[LINK_SLOT_VERTEX];
            const link_stage_storage *fs = object(p)->program.link_result->instance->stage_storage[LINK_SLOT_FRAGMENT];
            // The buffer pointers are followed just below, so a missing stage or a stage without a
            // uniform buffer must end the test here.
            ASSERT_TRUE(vs && fs && vs->host_buffer_count && fs->host_buffer_count);
            uint16_t words[16];
            // Offset 176 is where the full-precision uniforms of the vertex stage end. The copy
            // takes 16 words, but just the 13 in the expected list are compared.
            memcpy(words, vs->host_block + vs->host_buffers[0].offset + 176, sizeof(words));
            for (size_t k = 0; k < expected.size(); ++k)
                ASSERT_EQ(words[k], expected[k]) << "vertex word " << k;
            // In the fragment stage u_hvec follows the single vec4 u_vec, hence offset 16. Its 8
            // bytes are the first four words of the expected list, as both stages must hold the
            // same value.
            memcpy(words, fs->host_block + fs->host_buffers[0].offset + 16, 8);
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(words[k], expected[k]) << "fragment word " << k;
        }
        glGetUniformfv(b, loc(b, "u_hvec"), got);
        for (int k = 0; k < 4; ++k)
            ASSERT_EQ(got[k], hv[k]);
        glGetUniformiv(b, loc(b, "u_hint"), ints);
        ASSERT_EQ(ints[0], hi[0]);
        ASSERT_EQ(ints[1], hi[1]);
        glGetUniformiv(b, loc(b, "u_hbool"), ints);
        ASSERT_EQ(ints[0], hi[0] != 0 ? 1 : 0);
    }
    glUseProgram(0);
}

// Links the fixture with its Lights block and follows the block through lookup by name,
// properties, binding changes and the per-member queries. The storage that the draw path reads is
// checked as well, because a binding could be right in the queries and stale there.
TEST_F(linked_program_test, uniform_blocks_and_their_bindings)
{
    const GLuint program = linked_program(true);
    ASSERT_EQ(programiv(program, GL_LINK_STATUS), 1) << info_log(program);
    EXPECT_EQ(programiv(program, GL_ACTIVE_UNIFORM_BLOCKS), 1);
    EXPECT_EQ(programiv(program, GL_ACTIVE_UNIFORMS), 11) << "nine uniforms and the block's two members";
    const GLuint index = glGetUniformBlockIndex(program, "Lights");
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(glGetUniformBlockIndex(program, "Shadows"), GL_INVALID_INDEX);
    // A null name returns the same value as an unknown one but raises an error in addition.
    EXPECT_EQ(glGetUniformBlockIndex(program, nullptr), GL_INVALID_INDEX);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 59 }));

    char name[16];
    GLsizei length = -1;
    glGetActiveUniformBlockName(program, index, sizeof(name), &length, name);
    EXPECT_STREQ(name, "Lights");
    EXPECT_EQ(length, 6);
    // The buffer size includes the terminating zero: 4 leaves three characters, "Lig", and the
    // reported length counts just those. The full name above gives 6 for the same reason.
    glGetActiveUniformBlockName(program, index, 4, &length, name);
    EXPECT_STREQ(name, "Lig");
    EXPECT_EQ(length, 3);
    glGetActiveUniformBlockName(program, 1, sizeof(name), &length, name);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 211 }));

    GLint value = -1;
    glGetActiveUniformBlockiv(program, index, GL_UNIFORM_BLOCK_BINDING, &value);
    EXPECT_EQ(value, 5) << "the declared binding";
    // The rows run in order, so the value after the refused 72 is the 71 stored before it.
    // Together the two rows mark the upper end of the accepted bindings.
    struct {
        const char *what;
        GLuint binding;
        gles_test_error error;
        GLint after;
    } bindings[] = {
        { "71", 71, no_error, 71 },
        { "72", 72, { GLES_INVALID_VALUE, 210 }, 71 },
        { "0", 0, no_error, 0 },
    };
    for (const auto &b : bindings) {
        glUniformBlockBinding(program, index, b.binding);
        EXPECT_EQ(take_error(), b.error) << b.what;
        glGetActiveUniformBlockiv(program, index, GL_UNIFORM_BLOCK_BINDING, &value);
        EXPECT_EQ(value, b.after) << b.what;
    }
    glUniformBlockBinding(program, 1, 0);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 211 }));

    // Unlike the length returned with the name, this property counts the terminating zero: 6
    // characters plus 1.
    glGetActiveUniformBlockiv(program, index, GL_UNIFORM_BLOCK_NAME_LENGTH, &value);
    EXPECT_EQ(value, 7);
    glGetActiveUniformBlockiv(program, index, GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS, &value);
    EXPECT_EQ(value, 2);
    GLint members[2] = { -1, -1 };
    glGetActiveUniformBlockiv(program, index, GL_UNIFORM_BLOCK_ACTIVE_UNIFORM_INDICES, members);
    EXPECT_EQ(members[0], 9) << "after the sampler and the eight default-block uniforms";
    EXPECT_EQ(members[1], 10);
    glGetActiveUniformBlockiv(program, index, GL_UNIFORM_BLOCK_REFERENCED_BY_VERTEX_SHADER, &value);
    EXPECT_EQ(value, 1);
    glGetActiveUniformBlockiv(program, index, GL_UNIFORM_BLOCK_REFERENCED_BY_FRAGMENT_SHADER, &value);
    EXPECT_EQ(value, 0);
    // The property is a valid GL constant, but for single uniforms and not for blocks, so it is
    // refused as an enum. The second take_error confirms that just this one error was recorded.
    glGetActiveUniformBlockiv(program, index, GL_UNIFORM_TYPE, &value);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 11 }));
    EXPECT_EQ(take_error(), no_error);

    /* The instance sees the binding the draw path will read. */
    const link_stage_storage *vertex = object(program)->program.link_result->instance->stage_storage[LINK_SLOT_VERTEX];
    // The pointer is fetched before the new binding is set and read after it. The change must
    // therefore be made in place in the existing storage, without a relink.
    ASSERT_EQ(vertex->block_binding_count, 1u);
    glUniformBlockBinding(program, index, 9);
    EXPECT_EQ(vertex->block_bindings[0].binding, 9u);

    /* Per-uniform properties: members carry their block, offset and
     * strides, default-block uniforms -1. */
    const char *member_names[] = { "Lights.count", "Lights.colors[0]", "u_vec" };
    GLuint member_indices[3] = { 0, 0, 0 };
    glGetUniformIndices(program, 3, member_names, member_indices);
    EXPECT_EQ(member_indices[0], 9u);
    EXPECT_EQ(member_indices[1], 10u);
    // Name lengths include the terminating zero, so "Lights.count" gives 13 and "Lights.colors[0]"
    // gives 17. The integer sits at offset 0 and the vec4 array starts at the next multiple of 16.
    // A stride of 0 means that the member is no array or no matrix, while -1 marks a uniform
    // outside a block.
    const struct {
        GLenum pname;
        GLint values[3];
    } properties[] = {
        { GL_UNIFORM_TYPE, { GL_INT, GL_FLOAT_VEC4, GL_FLOAT_VEC4 } },
        { GL_UNIFORM_SIZE, { 1, 3, 1 } },
        { GL_UNIFORM_NAME_LENGTH, { 13, 17, 6 } },
        { GL_UNIFORM_BLOCK_INDEX, { 0, 0, -1 } },
        { GL_UNIFORM_OFFSET, { 0, 16, -1 } },
        { GL_UNIFORM_ARRAY_STRIDE, { 0, 16, -1 } },
        { GL_UNIFORM_MATRIX_STRIDE, { 0, 0, -1 } },
        { GL_UNIFORM_IS_ROW_MAJOR, { 0, 0, 0 } },
    };
    for (const auto &p : properties) {
        GLint got[3] = { 99, 99, 99 };
        glGetActiveUniformsiv(program, 3, member_indices, p.pname, got);
        EXPECT_EQ(take_error(), no_error) << std::hex << p.pname;
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(got[k], p.values[k]) << std::hex << p.pname << " " << member_names[k];
    }
    // The program has 11 active uniforms, so 11 is the first index past the end while 0 is valid.
    // As the bad index comes second, an unchanged first result shows that the indices are checked
    // before anything is written.
    const GLuint one_bad[2] = { 0, 11 };
    GLint untouched[2] = { 99, 99 };
    glGetActiveUniformsiv(program, 2, one_bad, GL_UNIFORM_TYPE, untouched);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 84 }));
    EXPECT_EQ(untouched[0], 99) << "one bad index writes nothing";
    // Here the count is 1, so just the valid index is used and the error comes from the property,
    // which applies to blocks.
    glGetActiveUniformsiv(program, 1, one_bad, GL_UNIFORM_BLOCK_BINDING, untouched);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 11 }));

    /* Uniform indices: the sampler first, then the default block. */
    const char *names[] = { "s_tex", "u_vec", "missing", "u_arr[1]" };
    GLuint indices[4] = { 7, 7, 7, 7 };
    glGetUniformIndices(program, 4, names, indices);
    EXPECT_EQ(indices[0], 0u);
    EXPECT_NE(indices[1], GL_INVALID_INDEX);
    EXPECT_GE(indices[1], 1u);
    EXPECT_EQ(indices[2], GL_INVALID_INDEX);
    EXPECT_EQ(indices[3], GL_INVALID_INDEX) << "only an array's first element names it";
    const GLuint unlinked = glCreateProgram();
    // The array still holds usable indices from the call before, so finding GL_INVALID_INDEX in
    // all four shows that the call on the unlinked program did write its results.
    glGetUniformIndices(unlinked, 4, names, indices);
    for (GLuint i : indices)
        EXPECT_EQ(i, GL_INVALID_INDEX);
    EXPECT_EQ(take_error(), no_error) << "an unlinked program is no error";
    glGetUniformIndices(program, -1, names, indices);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 17 }));
}

// Starts with the sampler and the unit bookkeeping that draws depend on, then goes through the
// active uniforms by index, and ends with the argument errors of glGetActiveUniform.
TEST_F(linked_program_test, active_uniforms_sampler_units_and_their_classes)
{
    const GLuint program = linked_program();
    ASSERT_EQ(programiv(program, GL_LINK_STATUS), 1) << info_log(program);
    const gles_program_link_result *result = object(program)->program.link_result;
    // A unit is recorded as a bit in the mask of its sampler class, so unit 2 is 1 << 2. After the
    // upload of 7 the mask must equal 1 << 7, which means that the bit of the unit no longer used
    // is taken away, not just the new one added.
    EXPECT_EQ(result->unit_masks[0], 1u << 2) << "the declared binding's unit, 2D class";
    const GLint tex = loc(program, "s_tex");
    GLint unit = -1;
    glGetUniformiv(program, tex, &unit);
    EXPECT_EQ(unit, 2);
    glProgramUniform1i(program, tex, 7);
    EXPECT_EQ(result->unit_masks[0], 1u << 7);
    const link_stage_storage *fragment = result->instance->stage_storage[LINK_SLOT_FRAGMENT];
    ASSERT_GE(fragment->sampler_count, 1u);
    // The stored number combines unit and class. The 2D class is the first, so unit 7 is stored as
    // 7 + 0 x 96 = 7.
    EXPECT_EQ(fragment->sampler_units[0], 7u) << "unit + class x 96";

    struct {
        GLuint index;
        const char *name;
        GLenum type;
        GLint size;
    } rows[] = {
        { 0, "s_tex", GL_SAMPLER_2D, 1 },
    };
    for (const auto &r : rows) {
        char name[32] = {};
        GLsizei length = -1;
        GLint size = -1;
        GLenum type = 0;
        glGetActiveUniform(program, r.index, sizeof(name), &length, &size, &type, name);
        EXPECT_EQ(take_error(), no_error) << r.name;
        EXPECT_STREQ(name, r.name);
        EXPECT_EQ(length, (GLsizei)strlen(r.name));
        EXPECT_EQ(type, r.type) << r.name;
        EXPECT_EQ(size, r.size) << r.name;
    }
    /* Every default-block uniform answers by its index with its type. */
    std::vector<std::string> seen;
    // Indices 1 to 8 follow the sampler at 0. Their order is not assumed: the name returned is
    // looked up in the table, and type and size are compared with the entry found. An array
    // reports the name of its first element and its element count.
    for (GLuint i = 1; i < 9; ++i) {
        char name[32] = {};
        GLint size = -1;
        GLenum type = 0;
        glGetActiveUniform(program, i, sizeof(name), nullptr, &size, &type, name);
        ASSERT_EQ(take_error(), no_error) << i;
        seen.push_back(name);
        // u_mat23 is declared in the fixture with 3 components and 2 columns, which GL calls a 2x3
        // matrix: columns first, then rows.
        const struct {
            const char *name;
            GLenum type;
            GLint size;
        } expected[] = {
            { "u_vec", GL_FLOAT_VEC4, 1 }, { "u_int", GL_INT, 1 },          { "u_uint", GL_UNSIGNED_INT_VEC2, 1 },
            { "u_bool", GL_BOOL, 1 },      { "u_mat", GL_FLOAT_MAT4, 1 },   { "u_mat23", GL_FLOAT_MAT2x3, 1 },
            { "u_arr[0]", GL_FLOAT_VEC4, 2 }, { "u_after", GL_FLOAT_VEC4, 1 },
        };
        bool found = false;
        for (const auto &e : expected)
            if (seen.back() == e.name) {
                found = true;
                EXPECT_EQ(type, e.type) << e.name;
                EXPECT_EQ(size, e.size) << e.name;
            }
        EXPECT_TRUE(found) << name;
    }
    char name[4];
    // Nine uniforms make 8 the last index and 9 the first invalid one. The output pointers for
    // length, size and type are null in these calls, which test just the error.
    glGetActiveUniform(program, 9, sizeof(name), nullptr, nullptr, nullptr, name);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 84 }));
    glGetActiveUniform(program, 0, -1, nullptr, nullptr, nullptr, name);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 40 }));
    glGetActiveUniform(program, 0, 4, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 61 }));
    glGetActiveUniform(glCreateProgram(), 0, 4, nullptr, nullptr, nullptr, name);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 8 }));
}

// Reads the two attributes by index, then the limits of the query, and last the varying query on a
// program that captures nothing.
TEST_F(linked_program_test, active_attributes_and_captured_varyings)
{
    const GLuint program = linked_program();
    ASSERT_EQ(programiv(program, GL_LINK_STATUS), 1) << info_log(program);
    std::vector<std::string> names;
    for (GLuint i = 0; i < 2; ++i) {
        char name[32] = {};
        GLsizei length = -1;
        GLint size = -1;
        GLenum type = 0;
        glGetActiveAttrib(program, i, sizeof(name), &length, &size, &type, name);
        ASSERT_EQ(take_error(), no_error) << i;
        EXPECT_EQ(length, (GLsizei)strlen(name));
        EXPECT_EQ(size, 1);
        names.push_back(name);
        // The order of the attributes is not fixed by the test, so the type is chosen from the
        // name that came back. Together with the check below that the two names differ, this shows
        // that both were listed.
        EXPECT_EQ(type, names.back() == "a_position" ? (GLenum)GL_FLOAT_VEC4 : (GLenum)GL_FLOAT_VEC2) << name;
    }
    EXPECT_NE(names[0], names[1]);
    char name[8];
    glGetActiveAttrib(program, 2, sizeof(name), nullptr, nullptr, nullptr, name);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 83 }));
    GLsizei length = -1;
    // With a buffer size of 0 a null name pointer is accepted, since there is nothing to write.
    // The length starts at -1, so the 0 was stored by the call.
    glGetActiveAttrib(program, 0, 0, &length, nullptr, nullptr, nullptr);
    EXPECT_EQ(take_error(), no_error) << "bufSize 0 writes no name";
    EXPECT_EQ(length, 0);

    /* Nothing is captured: every index is invalid. */
    glGetTransformFeedbackVarying(program, 0, sizeof(name), nullptr, nullptr, nullptr, name);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 12 }));
    glGetTransformFeedbackVarying(glCreateProgram(), 0, sizeof(name), nullptr, nullptr, nullptr, name);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 8 }));
    // Index 0 is invalid for this program as well, as shown above, but the null name is the error
    // reported. The pointer is thus checked before the index.
    glGetTransformFeedbackVarying(program, 0, 4, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 61 }));
}

// Repeats the link while making one allocation after another fail, until a link gets through.
// After each failure the program must have no result, the error must say out of memory, and the
// live bytes must be back at the baseline.
TEST_F(linked_program_test, a_linker_allocation_failure_fails_the_link_and_leaves_nothing)
{
    const GLuint first = linked_program();
    ASSERT_EQ(programiv(first, GL_LINK_STATUS), 1);
    // The first program exists to let the allocators grow to what a link needs. Without it, memory
    // kept by an allocator after its first use would look like a leak in the comparison.
    glDeleteProgram(first); /* the allocators keep what they grew */
    const GLuint program = linked_program();
    ASSERT_EQ(programiv(program, GL_LINK_STATUS), 1);
    /* The books of a program without result: a relink failing at once. */
    linkp_fail_alloc = 1;
    glLinkProgram(program);
    linkp_fail_alloc = 0;
    ASSERT_EQ(programiv(program, GL_LINK_STATUS), 0);
    take_error();
    // The thread cache holds freed blocks back. It is flushed before the books are read, here and
    // in the loop, so that blocks waiting there do not count as live.
    cmem_heap_flush_thread_cache(&ctx->cctx->cpom.heap);
    const link_books books = link_books_of(ctx->cctx);
    int failures = 0;
    // The number says which allocation of the link is to fail. Once it is larger than the count of
    // allocations made, none fails and the link succeeds, which ends the loop; the bound of 10000
    // stops a link that would go on failing.
    for (int n = 1; n < 10000; ++n) {
        linkp_fail_alloc = n;
        glLinkProgram(program);
        // Switched off straight after the link, so that the status and log queries below cannot
        // use up the planned failure.
        linkp_fail_alloc = 0;
        const GLint linked = programiv(program, GL_LINK_STATUS);
        // The error is collected before the checks, as the next round must begin without one
        // pending.
        const gles_test_error error = take_error();
        if (linked) {
            EXPECT_EQ(error, no_error);
            break;
        }
        ++failures;
        EXPECT_EQ(info_log(program).find("Invalid shader type"), std::string::npos)
            << "allocation " << n << ": a memory failure is no invalid container";
        /* A link log that cannot grow says so instead of an error. */
        /* Host memory, or GPU memory for the stages' code and descriptors. */
        if (info_log(program) != LINK_LOG_OUT_OF_MEMORY_TEXT) {
            EXPECT_TRUE(error == (gles_test_error{ GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY }) ||
                        error == (gles_test_error{ GLES_OUT_OF_MEMORY, GLES_MSG_GPU_MEMORY }))
                << "allocation " << n;
        }
        EXPECT_EQ(object(program)->program.link_result, nullptr);
        cmem_heap_flush_thread_cache(&ctx->cctx->cpom.heap);
        /* Live bytes return to the baseline; the base allocator may keep a
         * block it grew for an allocation pattern it had not seen. */
        const link_books now = link_books_of(ctx->cctx);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(now.channel_bytes[c], books.channel_bytes[c]) << "allocation " << n << " channel " << c;
    }
    // Guards against an empty test: if the failure switch no longer worked, the first link would
    // succeed and the loop would end without checking anything.
    EXPECT_GT(failures, 10);
}

/* ---- Programs compiled from source ---- */

class source_program_test : public program_link_test {
protected:
    // Compiles both texts, attaches them to a new program and links. The outcome is not checked
    // here, because some callers expect the link to fail and read the log themselves.
    GLuint link_sources(const char *vs, const char *fs)
    {
        const GLuint program = glCreateProgram();
        glAttachShader(program, compiled(GL_VERTEX_SHADER, vs));
        glAttachShader(program, compiled(GL_FRAGMENT_SHADER, fs));
        glLinkProgram(program);
        return program;
    }
};

// Links programs compiled from text in both shading languages and looks inside the result: each
// stage has to have entries and blocks of code, and both stages have to agree on where the
// varyings are kept.
TEST_F(source_program_test, compiled_vertex_and_fragment_programs_link_with_their_code_uploaded)
{
    // The three pairs differ in how varyings reach the fragment shader: vectors in ESSL 3.00, an
    // ESSL 1.00 varying, and matrices, which take several columns. Each fragment shader uses its
    // varyings, so they cannot be dropped as unread.
    const struct {
        const char *what, *vs, *fs;
    } programs[] = {
        { "ESSL 3.00",
          "#version 300 es\nin vec4 a_position;\nin vec2 a_uv;\nuniform mat4 u_mvp;\nout vec2 v_uv;\nout vec4 "
          "v_color;\nvoid main() { v_uv = a_uv; v_color = a_position * 0.5; gl_Position = u_mvp * a_position; }\n",
          "#version 300 es\nprecision mediump float;\nin vec2 v_uv;\nin vec4 v_color;\nuniform vec4 u_tint;\nout "
          "vec4 o;\nvoid main() { o = vec4(v_uv, 0.0, 1.0) * v_color * u_tint; }\n" },
        { "ESSL 1.00",
          "attribute vec4 a_position;\nvarying vec4 v_color;\nvoid main() { v_color = a_position; gl_Position = "
          "a_position; gl_PointSize = 2.0; }\n",
          "precision mediump float;\nvarying vec4 v_color;\nvoid main() { gl_FragColor = v_color; }\n" },
        { "matrix varyings",
          "#version 300 es\nin vec4 a_position;\nout mat3 v_m;\nout mat2 v_n;\nvoid main() { v_m = "
          "mat3(a_position.x); v_n = mat2(a_position.y); gl_Position = a_position; }\n",
          "#version 300 es\nprecision mediump float;\nin mat3 v_m;\nin mat2 v_n;\nout vec4 o;\nvoid main() { o = "
          "vec4(v_m[1], v_n[0].y); }\n" },
    };
    for (const auto &p : programs) {
        const GLuint program = link_sources(p.vs, p.fs);
        EXPECT_EQ(take_error(), no_error) << p.what;
        ASSERT_EQ(programiv(program, GL_LINK_STATUS), 1) << p.what << ": " << info_log(program);
        EXPECT_EQ(info_log(program), "") << p.what;
        const gles_program_link_result *result = object(program)->program.link_result;
        ASSERT_NE(result, nullptr) << p.what;
        // Goes through the instance to the linked program behind it, which holds the per-stage
        // code and varying tables, as opposed to the uniform values and storage that belong to the
        // instance.
        const link_program *linked = result->instance->program;
        for (uint32_t s : { (uint32_t)LINK_SLOT_VERTEX, (uint32_t)LINK_SLOT_FRAGMENT }) {
            const link_stage *stage = linked->stages[s];
            ASSERT_NE(stage, nullptr) << p.what;
            EXPECT_GT(stage->entry_count, 0u) << p.what << " stage " << s;
            EXPECT_GT(stage->block_count, 0u) << p.what << " stage " << s;
        }
        /* The varyings have their places on both sides. */
        EXPECT_GT(linked->stages[LINK_SLOT_VERTEX]->varying_slots.count, 0u) << p.what;
        EXPECT_NE(linked->stages[LINK_SLOT_VERTEX]->varying_slots.storage, nullptr) << p.what;
        EXPECT_GT(linked->stages[LINK_SLOT_FRAGMENT]->varying_slots.count, 0u) << p.what;
        const link_storage_table *storage = linked->stages[LINK_SLOT_VERTEX]->varying_slots.storage;
        bool general = false;
        // Looks for an entry in the general buffer with room for at least one vec4 of 16-bit
        // components, 4 x 2 = 8 bytes. The null check in the loop condition keeps a missing table,
        // reported just above, from being followed.
        for (uint32_t i = 0; storage && i < storage->count; ++i)
            general = general || (storage->entries[i].kind == LINK_STORAGE_GENERAL && storage->entries[i].stride >= 8);
        /* The fragment side reads them at mediump: 16-bit components. */
        EXPECT_TRUE(general) << p.what << ": the varyings share the general buffer";
        // Pointer equality is intended: the two stages have to share one table, as the vertex side
        // writes where the fragment side reads.
        EXPECT_EQ(linked->stages[LINK_SLOT_FRAGMENT]->varying_slots.storage, storage) << p.what;
        glUseProgram(program);
        EXPECT_EQ(take_error(), no_error) << p.what;
        glUseProgram(0);
    }
}

/* A source given after a compile is not linked until it is compiled: a
 * link keeps the code, and so the uniforms, of the compiled text, linked
 * as a whole or stage by stage (a separable vertex stage). */
TEST_F(source_program_test, a_new_source_is_linked_only_once_compiled)
{
    // The two texts differ just in the name of their uniform, so asking for u_first and u_second
    // tells which text the linked code came from.
    const char *first = "#version 300 es\nuniform vec4 u_first;\nvoid main() { gl_Position = u_first; }\n";
    const char *second = "#version 300 es\nuniform vec4 u_second;\nvoid main() { gl_Position = u_second; }\n";
    const char *fs = "#version 300 es\nprecision mediump float;\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n";
    // The separable pass links the vertex stage alone, without a fragment shader. Ordinary
    // programs need both, so the fragment shader is attached just in the other pass.
    for (const bool separable : { false, true }) {
        const GLuint vs = compiled(GL_VERTEX_SHADER, first);
        const GLuint program = glCreateProgram();
        if (separable)
            glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
        glAttachShader(program, vs);
        if (!separable)
            glAttachShader(program, compiled(GL_FRAGMENT_SHADER, fs));
        // The new text is set after the compile and before the link, with the shader already
        // attached. The first link must still find u_first; after the compile below, a relink has
        // to pick up u_second without attaching again.
        glShaderSource(vs, 1, &second, nullptr);
        glLinkProgram(program);
        ASSERT_EQ(programiv(program, GL_LINK_STATUS), 1) << separable << ": " << info_log(program);
        EXPECT_GE(glGetUniformLocation(program, "u_first"), 0) << separable;
        EXPECT_EQ(glGetUniformLocation(program, "u_second"), -1) << separable;
        glCompileShader(vs);
        glLinkProgram(program);
        ASSERT_EQ(programiv(program, GL_LINK_STATUS), 1) << separable << ": " << info_log(program);
        EXPECT_EQ(glGetUniformLocation(program, "u_first"), -1) << separable;
        EXPECT_GE(glGetUniformLocation(program, "u_second"), 0) << separable;
        EXPECT_EQ(take_error(), no_error) << separable;
    }
}

// Links pairs whose shaders compile on their own but may disagree on a varying, and compares the
// log word for word. Mismatches end as a failed link with a log and raise no GL error.
TEST_F(source_program_test, mismatched_interfaces_fail_with_their_logs)
{
    const char *vs3 = "#version 300 es\nout vec3 v;\nvoid main() { v = vec3(1.0); gl_Position = vec4(0.0); }\n";
    const char *fs3 = "#version 300 es\nprecision mediump float;\nin vec4 v;\nout vec4 o;\nvoid main() { o = v; }\n";
    const char *vs1 = "void main() { gl_Position = vec4(0.0); }\n";
    const char *fs1 = "precision mediump float;\nvarying vec4 w;\nvoid main() { gl_FragColor = w; }\n";
    /* Interpolation qualifiers of a varying must match across the stages;
     * centroid is a storage qualifier and need not. */
    const auto vs_q = [](const char *q) {
        // The qualifier is put directly in front of "out", so each one passed in ends with a
        // space, and the empty string gives an unqualified declaration.
        return std::string("#version 300 es\n") + q + "out vec4 v;\nvoid main() { v = vec4(1.0); gl_Position = vec4(0.0); }\n";
    };
    const auto fs_q = [](const char *q) {
        return std::string("#version 300 es\nprecision mediump float;\n") + q +
               "in vec4 v;\nout vec4 o;\nvoid main() { o = v; }\n";
    };
    // These strings must outlive the table below, which stores just the pointers from c_str().
    // Passing a temporary from vs_q straight into the table would leave a dangling pointer.
    const std::string vs_flat = vs_q("flat "), vs_smooth = vs_q("smooth "), vs_none = vs_q("");
    const std::string vs_centroid = vs_q("centroid "), fs_flat = fs_q("flat "), fs_none = fs_q("");
    const std::string fs_centroid = fs_q("centroid "), fs_flat_centroid = fs_q("flat centroid ");
    const char *qualifier_log = "L0008 The fragment floating-point variable v does not match the v variable "
                                "declared in earlier shader stages.\n\tThe qualifier does not match.\n";
    // An unqualified varying counts as smooth, so smooth against none links while flat against
    // none does not. In the centroid against flat centroid row it is the flat part that differs,
    // which is why that row fails although centroid itself may differ.
    const struct {
        const char *what, *vs, *fs, *log; /* no log: the program links */
    } cases[] = {
        { "flat against flat", vs_flat.c_str(), fs_flat.c_str(), nullptr },
        { "smooth against none", vs_smooth.c_str(), fs_none.c_str(), nullptr },
        { "centroid against none", vs_none.c_str(), fs_centroid.c_str(), nullptr },
        { "centroid against flat centroid", vs_centroid.c_str(), fs_flat_centroid.c_str(), qualifier_log },
        { "flat against none", vs_flat.c_str(), fs_none.c_str(), qualifier_log },
        { "smooth against flat", vs_smooth.c_str(), fs_flat.c_str(), qualifier_log },
        { "vec3 against vec4", vs3, fs3,
          "L0008 The fragment floating-point variable v does not match the vertex variable v.\n"
          "\tThe vector size does not match.\n" },
        { "a varying the vertex shader lacks", vs1, fs1,
          "L0007 Fragment shader uses a varying w that has not been declared in the vertex shader.\n" },
    };
    for (const auto &k : cases) {
        const GLuint program = link_sources(k.vs, k.fs);
        EXPECT_EQ(take_error(), no_error) << k.what;
        EXPECT_EQ(programiv(program, GL_LINK_STATUS), k.log ? 0 : 1) << k.what;
        if (k.log) {
            EXPECT_EQ(info_log(program), k.log) << k.what;
        }
    }
}

} // namespace

/* The link tells transform feedback how many buffers its varyings go to and
 * how many bytes one vertex takes in each; the draw-time space check uses
 * them against the bound buffers. */
TEST_F(source_program_test, captured_varyings_give_the_capture_buffers_and_strides)
{
    const char *vs = "#version 300 es\nin vec4 a_position;\nout vec2 v_uv;\nout vec4 v_color;\nout float v_f[3];\n"
                     "void main() { v_uv = a_position.xy; v_color = a_position; v_f[0] = v_f[1] = v_f[2] = 1.0;\n"
                     "gl_Position = a_position; }\n";
    const char *fs = "#version 300 es\nprecision mediump float;\nin vec2 v_uv;\nin vec4 v_color;\nin float v_f[3];\n"
                     "out vec4 o;\nvoid main() { o = vec4(v_uv, v_f[1], 1.0) * v_color; }\n";
    // One vertex takes 8 bytes for v_uv, 16 for v_color, 12 for the three floats of v_f and 16 for
    // gl_Position. The rows use a prefix of this list, so the order here also sets the order of
    // the strides.
    const char *names[] = { "v_uv", "v_color", "v_f", "gl_Position" };
    const gles_test_error none = { 0, 0 };
    const struct {
        const char *what;
        GLsizei count;
        GLenum mode;
        uint32_t buffers;
        uint32_t strides[4];
    } rows[] = {
        { "none", 0, GL_INTERLEAVED_ATTRIBS, 0, { 0, 0, 0, 0 } },
        { "interleaved", 4, GL_INTERLEAVED_ATTRIBS, 1, { 8 + 16 + 12 + 16, 0, 0, 0 } },
        { "separate", 4, GL_SEPARATE_ATTRIBS, 4, { 8, 16, 12, 16 } },
        { "separate, one", 1, GL_SEPARATE_ATTRIBS, 1, { 8, 0, 0, 0 } },
    };
    GLuint buffer = 0;
    // One buffer of 96 bytes is bound at capture point 0 and nowhere else. That is enough for the
    // single-buffer rows and leaves the four-buffer row with empty bindings on purpose.
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
    glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 96, nullptr, GL_STREAM_DRAW);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const GLuint program = glCreateProgram();
        glAttachShader(program, compiled(GL_VERTEX_SHADER, vs));
        glAttachShader(program, compiled(GL_FRAGMENT_SHADER, fs));
        // The capture list is part of what the next link takes in, so it has to be set before
        // glLinkProgram for the result to show it.
        glTransformFeedbackVaryings(program, r.count, names, r.mode);
        glLinkProgram(program);
        ASSERT_EQ(programiv(program, GL_LINK_STATUS), 1) << info_log(program);
        glUseProgram(program);
        ASSERT_EQ(take_error(), none);
        const gles_program_link_result *result = ctx->program.current_result;
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->xfb_buffer_count, r.buffers);
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(result->xfb_strides[i], r.strides[i]) << "buffer " << i;
        if (r.buffers == 1) {
            /* 96 bytes hold 96 / stride vertices; a draw of more marks the
             * capture to stop at the buffer's end. */
            glBeginTransformFeedback(GL_POINTS);
            ASSERT_EQ(take_error(), none);
            // With a stride of 52 one vertex fits, since 96 / 52 rounds down to 1; with a stride
            // of 8 it is 12. Points are drawn, so the vertex count equals the number of vertices
            // captured.
            const uint64_t fit = 96 / r.strides[0];
            EXPECT_EQ(gles_xfb_check_draw(ctx, GL_POINTS, fit), 1);
            EXPECT_EQ(cstate_get_xfb_flag(&ctx->draw_state), 0u);
            // One vertex too many does not refuse the draw: the check still returns 1, and just
            // the flag in the draw state changes from 0 to 1.
            EXPECT_EQ(gles_xfb_check_draw(ctx, GL_POINTS, fit + 1), 1);
            EXPECT_EQ(cstate_get_xfb_flag(&ctx->draw_state), 1u);
            glEndTransformFeedback();
        } else if (r.buffers == 4) {
            /* Binding 1 has no buffer: nothing can be captured there. */
            glBeginTransformFeedback(GL_POINTS);
            ASSERT_EQ(take_error(), none);
            // The missing buffer is found at the draw check, not when capture begins, which raised
            // no error. Here the check returns 0 and records an error, unlike the overflow case,
            // which lets the draw go on.
            EXPECT_EQ(gles_xfb_check_draw(ctx, GL_POINTS, 1), 0);
            EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 227 }));
            glEndTransformFeedback();
        }
        ASSERT_EQ(take_error(), none);
        // Taking the program out of use before deleting it lets the deletion happen at once, so
        // the next row starts with no current program.
        glUseProgram(0);
        glDeleteProgram(program);
    }
    glDeleteBuffers(1, &buffer);
}

/* Matrix varyings link whatever their precision on either side (or with
 * no reader), and a captured mat3 takes its three columns. */
TEST_F(source_program_test, matrix_varyings_link_and_capture_their_columns)
{
    const char *vs = "#version 300 es\nin vec4 a_position;\nout mat3 v_m;\nvoid main() { v_m = mat3(a_position.x);\n"
                     "gl_Position = a_position; }\n";
    const char *names[] = { "v_m" };
    const gles_test_error none = { 0, 0 };
    // The vertex shader is the same in each pass. What changes is the fragment side: a mediump
    // reader, a highp reader, and for the empty string no reader at all, where v_m is kept alive
    // by the capture alone.
    for (const char *precision : { "mediump", "highp", "" }) {
        SCOPED_TRACE(precision);
        /* Without a precision the fragment shader does not read v_m. */
        const std::string fs =
            *precision ? std::string("#version 300 es\nprecision ") + precision +
                             " float;\nin mat3 v_m;\nout vec4 o;\nvoid main() { o = vec4(v_m[2], 1.0); }\n"
                       : "#version 300 es\nprecision mediump float;\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n";
        const GLuint program = glCreateProgram();
        glAttachShader(program, compiled(GL_VERTEX_SHADER, vs));
        glAttachShader(program, compiled(GL_FRAGMENT_SHADER, fs.c_str()));
        glTransformFeedbackVaryings(program, 1, names, GL_INTERLEAVED_ATTRIBS);
        glLinkProgram(program);
        ASSERT_EQ(programiv(program, GL_LINK_STATUS), 1) << info_log(program);
        glUseProgram(program);
        ASSERT_EQ(take_error(), none);
        ASSERT_NE(ctx->program.current_result, nullptr);
        // A mat3 is captured as three columns of three floats, 3 x 3 x 4 = 36 bytes. Columns
        // padded to four floats would give 48, and 16-bit storage chosen for a mediump reader must
        // not change the captured size either.
        EXPECT_EQ(ctx->program.current_result->xfb_strides[0], 36u);
        glUseProgram(0);
        glDeleteProgram(program);
    }
}
