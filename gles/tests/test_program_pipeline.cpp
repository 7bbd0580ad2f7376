/* Program pipeline objects: names that become objects on first use, the
 * stage slots glUseProgramStages fills and empties, the validation checks
 * with their logs, a relink that asks for validation again, and
 * glCreateShaderProgramv. */
#include <string.h>

#include <string>
#include <vector>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "gles_buffer_test_util.h"

namespace {

// What take_error() gives when no error was recorded. The code field is 0 here, which the stage
// table below also uses to tell accepted calls from refused ones.
const gles_test_error no_error = { 0, 0 };
// The core value put into the vertex, fragment and tessellation descriptions here, so that stages
// built by different helpers agree on it.
const uint32_t KQ4 = cmpbe_chunk_VEHW_core_kq4;
const uint32_t FLOAT = cmpbe_chunk_TPGE_scalar_type_FLOAT;

// Fixture that builds programs from described shaders instead of source text: vertex() and
// fragment() fill in a description, stage() serialises it and loads it as a shader binary, and
// link() makes a program of the results. The tests then install those programs in a pipeline and
// read its state back through pipelineiv() and log().
class program_pipeline_test : public gles_context_test {
protected:
    // Handed to the shader builders. As a member it outlives the stage() calls, which still modify
    // and serialise the tree a builder returned.
    qcf2fx::arena fixtures;

    GLuint stage(GLenum type, cmpbe_chunk_QCF2 *root)
    {
        // Has to come before the write below, because the bytes are a snapshot of the tree; a
        // later change to root would not reach the shader.
        root->vehw.minor = 0;
        const std::vector<uint8_t> bytes = qcf2fx::write(root);
        const GLuint s = glCreateShader(type);
        // The binary takes the place of a glCompileShader call. GL consumes the data during this
        // call, so the local vector may go out of scope on return.
        glShaderBinary(1, &s, GL_ZUNO_SHADER_BINARY_QXR, bytes.data(), (GLsizei)bytes.size());
        return s;
    }
    GLuint link(std::initializer_list<GLuint> shaders, bool separable)
    {
        // The shaders stay attached after linking, and the relink test depends on that: it calls
        // glLinkProgram again on the same program without attaching anything.
        const GLuint program = glCreateProgram();
        // GL reads the separable flag at link time, so it must be set before glLinkProgram;
        // setting it later has no effect until the next link.
        if (separable)
            glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
        for (GLuint s : shaders)
            glAttachShader(program, s);
        glLinkProgram(program);
        // Starts at 0 so that a query that writes nothing fails the check. The check is an EXPECT
        // because ASSERT cannot be used in a function that returns a value; the program name is
        // returned even when linking failed.
        GLint status = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &status);
        EXPECT_EQ(status, 1);
        return program;
    }
    // The varying name is what ties this output to a fragment input. The default is the same as in
    // fragment(), so the two defaults match; passing another name to one of them breaks the match.
    GLuint vertex(const char *varying = "v_color") { return vertex_with({ { varying, FLOAT, 4 } }); }
    // For tests that need several outputs, explicit locations or qualifiers. The list is taken by
    // value and moved into the description.
    GLuint vertex_with(std::vector<qcf2fx::variable> varyings)
    {
        qcf2fx::vertex_desc v;
        v.attributes = { { "a_position", FLOAT, 4 } };
        v.varyings = std::move(varyings);
        v.core = KQ4;
        return stage(GL_VERTEX_SHADER, qcf2fx::vertex(fixtures, v));
    }
    GLuint fragment(const char *varying = "v_color") { return fragment_with({ { varying, FLOAT, 4 } }); }
    // The input side of vertex_with(): the varyings given here are what validation compares with
    // the vertex program's outputs.
    GLuint fragment_with(std::vector<qcf2fx::variable> varyings)
    {
        qcf2fx::fragment_desc f;
        f.varyings = std::move(varyings);
        f.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 } };
        f.core = KQ4;
        return stage(GL_FRAGMENT_SHADER, qcf2fx::fragment(fixtures, f));
    }
    /* A vec4 varying declared with `layout(location = n)`. */
    static qcf2fx::variable at(const char *name, uint16_t n)
    {
        // The number and the flag go together: the flag marks the location as declared, which
        // separates this varying from one that has just a name and is matched by it.
        qcf2fx::variable v{ name, FLOAT, 4 };
        v.location = n;
        v.explicit_location = true;
        return v;
    }
    GLint pipelineiv(GLuint pipeline, GLenum pname)
    {
        // No query in these tests expects -7, so getting it back means the call failed and left
        // its output alone. The error stays pending for the caller to take.
        GLint v = -7;
        glGetProgramPipelineiv(pipeline, pname, &v);
        return v;
    }
    std::string log(GLuint pipeline)
    {
        // Zero-filled, so a call that writes nothing gives an empty string. A log of more than 511
        // characters would be cut, and comparisons with the full message would then fail.
        char text[512] = {};
        glGetProgramPipelineInfoLog(pipeline, sizeof(text), nullptr, text);
        return text;
    }
    GLuint pipeline()
    {
        // Reserves a name without making an object. Each call gives a fresh name, and the first
        // use by the caller decides whether an object appears.
        GLuint p = 0;
        glGenProgramPipelines(1, &p);
        return p;
    }
};

TEST_F(program_pipeline_test, names_become_objects_on_first_use)
{
    // The two names become objects by different routes: the first through a state query, the
    // second through a bind.
    GLuint names[2] = {};
    glGenProgramPipelines(2, names);
    EXPECT_NE(names[0], 0u);
    EXPECT_EQ(glIsProgramPipeline(names[0]), GL_FALSE) << "generated, never used";
    // The order matters: glIsProgramPipeline is asked before and after this query, since the query
    // itself turns the reserved name into an object.
    EXPECT_EQ(pipelineiv(names[0], GL_VALIDATE_STATUS), 0);
    EXPECT_EQ(glIsProgramPipeline(names[0]), GL_TRUE) << "the query created it";
    glBindProgramPipeline(names[1]);
    EXPECT_EQ(glIsProgramPipeline(names[1]), GL_TRUE);
    EXPECT_EQ(take_error(), no_error);
    glDeleteProgramPipelines(2, names);
    EXPECT_EQ(glIsProgramPipeline(names[1]), GL_FALSE);
    // Binding creates an object for a generated name, but deletion took this name out of use, so
    // the same call that worked above now fails.
    glBindProgramPipeline(names[1]);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 266 })) << "deleted names are unknown";
    // 4242 was not generated here, so the query has nothing to create. The -7 shows that the
    // output was left untouched.
    EXPECT_EQ(pipelineiv(4242, GL_VALIDATE_STATUS), -7);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 266 }));
    glGenProgramPipelines(-1, names);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 64 }));
    glDeleteProgramPipelines(1, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 59 }));
    // A fresh name is fine for this query, so the parameter name is the sole thing refused, and
    // again nothing is written.
    EXPECT_EQ(pipelineiv(pipeline(), GL_TEXTURE_2D), -7);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 11 }));
    char text[4];
    // Unlike glGetProgramPipelineiv above, this call refuses a name that is reserved but has no
    // object yet.
    glGetProgramPipelineInfoLog(pipeline(), sizeof(text), nullptr, text);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 267 })) << "the log query creates nothing";
}

TEST_F(program_pipeline_test, use_program_stages_fills_and_empties_slots)
{
    // Three kinds of program for the table: separable ones with a single stage, a linked one that
    // is not separable, and one that has not been linked.
    const GLuint vs = link({ vertex() }, true), fs = link({ fragment() }, true);
    const GLuint plain = link({ vertex(), fragment() }, false);
    const GLuint unlinked = glCreateProgram();
    const GLuint p = pipeline();
    // vertex and fragment are the slot contents expected after the call, whether it succeeded or
    // was refused.
    struct stage_case {
        const char *what;
        GLbitfield stages;
        GLuint program;
        gles_test_error error;
        GLuint vertex, fragment;
    };
    // The rows run in order on one pipeline, so each starts from the slots the row before left.
    // After two rows the slots hold vs and fs, and the four refused calls must keep them. Program
    // 0 then empties the vertex slot alone. The last row puts vs back and clears the fragment
    // slot, because vs has no fragment stage although its bit was named. Moving a row changes what
    // later rows must expect.
    const stage_case cases[] = {
        { "a vertex program on both bits", GL_VERTEX_SHADER_BIT | GL_FRAGMENT_SHADER_BIT, vs, no_error, vs, 0 },
        { "the fragment program", GL_FRAGMENT_SHADER_BIT, fs, no_error, vs, fs },
        { "a bit past compute", 0x40, fs, { GLES_INVALID_VALUE, 65 }, vs, fs },
        { "not separable", GL_VERTEX_SHADER_BIT, plain, { GLES_INVALID_OPERATION, 268 }, vs, fs },
        { "not linked", GL_VERTEX_SHADER_BIT, unlinked, { GLES_INVALID_OPERATION, 8 }, vs, fs },
        { "an unknown program", GL_VERTEX_SHADER_BIT, 4242, { GLES_INVALID_VALUE, 4 }, vs, fs },
        { "program 0 empties the named slots", GL_VERTEX_SHADER_BIT, 0, no_error, 0, fs },
        { "all bits", GL_ALL_SHADER_BITS, vs, no_error, vs, 0 },
    };
    for (const stage_case &c : cases) {
        // Gives the status a chance to be 1 before the change. For the program 0 row the slots
        // hold vs and fs, which validate, so reading 0 afterwards shows that the change cleared
        // it. In the first row the pipeline is still empty and the status is 0 either way.
        glValidateProgramPipeline(p);
        glUseProgramStages(p, c.stages, c.program);
        // Taken before the slot queries so that an error from those cannot be mistaken for one
        // from glUseProgramStages.
        EXPECT_EQ(take_error(), c.error) << c.what;
        EXPECT_EQ((GLuint)pipelineiv(p, GL_VERTEX_SHADER), c.vertex) << c.what;
        EXPECT_EQ((GLuint)pipelineiv(p, GL_FRAGMENT_SHADER), c.fragment) << c.what;
        if (!c.error.code) {
            EXPECT_EQ(pipelineiv(p, GL_VALIDATE_STATUS), 0) << c.what << ": a change clears the status";
        }
    }
    // The active program is separate state from the slots. The program refused with 268 in the
    // table is accepted here, and the one error check at the end covers the three calls together.
    glActiveShaderProgram(p, fs);
    EXPECT_EQ((GLuint)pipelineiv(p, GL_ACTIVE_PROGRAM), fs);
    glActiveShaderProgram(p, plain);
    EXPECT_EQ((GLuint)pipelineiv(p, GL_ACTIVE_PROGRAM), plain) << "separability is not checked";
    glActiveShaderProgram(p, 0);
    EXPECT_EQ(pipelineiv(p, GL_ACTIVE_PROGRAM), 0);
    EXPECT_EQ(take_error(), no_error);
}

TEST_F(program_pipeline_test, validation_checks_and_logs)
{
    const GLuint vs = link({ vertex() }, true), fs = link({ fragment() }, true);
    // Differs from fs in the varying's name alone, so the counts agree and the failure has to come
    // from matching.
    const GLuint other_fs = link({ fragment("v_other") }, true);
    // Two inputs against the single output of vs. The first one matches, so the pair is refused
    // for its count (286) and not for an unmatched name (287).
    qcf2fx::fragment_desc f;
    f.varyings = { { "v_color", FLOAT, 4 }, { "v_extra", FLOAT, 2 } };
    f.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 } };
    f.core = KQ4;
    const GLuint two_fs = link({ stage(GL_FRAGMENT_SHADER, qcf2fx::fragment(fixtures, f)) }, true);
    // One program with two stages. Installing it for the vertex stage alone leaves its fragment
    // stage out, which is the 280 case.
    const GLuint both = link({ vertex(), fragment() }, true);
    // These four separate matching by location from matching by name. v_a at 3 meets v_b at 3 and
    // passes; v_a at 3 fails against v_a at 4 and against v_a without a location, although the
    // names are equal.
    const GLuint vs_at3 = link({ vertex_with({ at("v_a", 3) }) }, true);
    const GLuint fs_at3 = link({ fragment_with({ at("v_b", 3) }) }, true);
    const GLuint fs_at4 = link({ fragment_with({ at("v_a", 4) }) }, true);
    const GLuint fs_unplaced = link({ fragment("v_a") }, true);
    const GLuint fs_vec2 = link({ fragment_with({ { "v_color", FLOAT, 2 } }) }, true);
    // Offers two outputs to a fragment shader with one input. The extra one has a name starting
    // with "gl_" and is left out of the matching, so the pair still validates.
    const GLuint vs_builtin = link({ vertex_with({ { "v_color", FLOAT, 4 }, { "gl_zuno_extra", FLOAT, 4 } }) }, true);
    // Same name and type as the vertex output, with lower precision as the one difference.
    // Precision is not part of the match, so this pair passes.
    qcf2fx::variable mediump{ "v_color", FLOAT, 4 };
    mediump.half = true;
    const GLuint fs_mediump = link({ fragment_with({ mediump }) }, true);
    // The interpolation qualifier is part of the match, so this otherwise equal varying is
    // refused.
    qcf2fx::variable flat{ "v_color", FLOAT, 4 };
    flat.flat = true;
    const GLuint fs_flat = link({ fragment_with({ flat }) }, true);
    struct validate_case {
        const char *what;
        GLuint vertex, fragment; /* programs at the two stages (0: none) */
        GLint status;
        uint32_t message; /* the log's message, 0 for none */
    };
    // Where message is 0 the log must be empty. The "empty" row shows that status 0 does not imply
    // a message: a pipeline without programs fails with no text.
    const validate_case cases[] = {
        { "empty", 0, 0, 0, 0 },
        { "matching stages", vs, fs, 1, 0 },
        { "a varying without match", vs, other_fs, 0, 287 },
        { "more inputs than outputs", vs, two_fs, 0, 286 },
        { "one program at both stages", both, both, 1, 0 },
        { "a program installed for part of its stages", both, fs, 0, 280 },
        { "fragment alone", 0, fs, 1, 0 },
        { "one location, names differ", vs_at3, fs_at3, 1, 0 },
        { "one name, locations differ", vs_at3, fs_at4, 0, 287 },
        { "a location on one side only", vs_at3, fs_unplaced, 0, 287 },
        { "one name, types differ", vs, fs_vec2, 0, 287 },
        { "\"gl_\" outputs need no match", vs_builtin, fs, 1, 0 },
        { "one name, precisions differ", vs, fs_mediump, 1, 0 },
        { "smooth against flat", vs, fs_flat, 0, 287 },
    };
    for (const validate_case &c : cases) {
        // A new pipeline for each row keeps the rows independent, unlike the stage table above,
        // where state carries over.
        const GLuint p = pipeline();
        // A 0 makes no call at all. In the "empty" row glValidateProgramPipeline is therefore the
        // first use of the name, and it must accept that without an error.
        if (c.vertex)
            glUseProgramStages(p, GL_VERTEX_SHADER_BIT, c.vertex);
        if (c.fragment)
            glUseProgramStages(p, GL_FRAGMENT_SHADER_BIT, c.fragment);
        glValidateProgramPipeline(p);
        EXPECT_EQ(take_error(), no_error) << c.what << ": validation failures are not errors";
        EXPECT_EQ(pipelineiv(p, GL_VALIDATE_STATUS), c.status) << c.what;
        // The expected text comes from the library's own message table, so the test pins which
        // message is logged and not its wording.
        const char *text = c.message ? gles_get_error_message(c.message) : "";
        EXPECT_EQ(log(p), text) << c.what;
        // The length includes the terminator when there is a message, so 20 characters give 21,
        // but an empty log gives 0 and not 1.
        EXPECT_EQ(pipelineiv(p, GL_INFO_LOG_LENGTH), c.message ? (GLint)strlen(text) + 1 : 0) << c.what;
    }
    /* bufSize 1 writes only the terminator; the length counts what was
     * copied. */
    const GLuint p = pipeline();
    // This pair fails validation with message 287, which gives the calls below a text long enough
    // to cut.
    glUseProgramStages(p, GL_VERTEX_SHADER_BIT, vs);
    glUseProgramStages(p, GL_FRAGMENT_SHADER_BIT, other_fs);
    glValidateProgramPipeline(p);
    // Filled with x so that a write past the terminator would be seen: after the call with size 1,
    // text[1] must still be x.
    char text[8] = "xxxxxxx";
    GLsizei length = -1;
    glGetProgramPipelineInfoLog(p, 1, &length, text);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'x');
    EXPECT_EQ(length, 0);
    // Size 5 leaves room for four characters and the terminator, and the reported length is 4
    // because the terminator is not counted.
    glGetProgramPipelineInfoLog(p, 5, &length, text);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::string(text), std::string(gles_get_error_message(287), 4));
    glGetProgramPipelineInfoLog(p, -1, &length, text);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 40 }));

    /* One separable program with a tessellation control stage but no
     * evaluation stage. */
    qcf2fx::tess_desc t;
    // The control stage takes and passes on the varying that the neighbouring stages use, so the
    // interfaces agree and the program links; the missing evaluation stage is what is left for
    // validation to refuse.
    t.inputs = { { "v_color", FLOAT, 4 } };
    t.outputs = { { "v_color", FLOAT, 4 } };
    t.core = KQ4;
    const GLuint tess = link({ vertex(), stage(GL_TESS_CONTROL_SHADER, qcf2fx::tess_control(fixtures, t)), fragment() },
                             true);
    const GLuint r = pipeline();
    // Installed for its whole set of stages, so the check for partly installed programs (280) does
    // not answer first.
    glUseProgramStages(r, GL_ALL_SHADER_BITS, tess);
    glValidateProgramPipeline(r);
    EXPECT_EQ(pipelineiv(r, GL_VALIDATE_STATUS), 0);
    EXPECT_EQ(log(r), gles_get_error_message(284));
}

/* The pipeline-wide sums of samplers (at most 96) and storage blocks (at
 * most 35). Programs the linker accepts stay below both (16 samplers a
 * stage, storage blocks only in fragment shaders), so the linked programs'
 * counts are raised by hand here, as a program beyond those limits would
 * report them. */
TEST_F(program_pipeline_test, resource_sums_over_the_stages)
{
    const GLuint vs = link({ vertex() }, true), fs = link({ fragment() }, true);
    const GLuint p = pipeline();
    glUseProgramStages(p, GL_VERTEX_SHADER_BIT, vs);
    glUseProgramStages(p, GL_FRAGMENT_SHADER_BIT, fs);
    glValidateProgramPipeline(p);
    // The lookup hands out a reference, which the gles_object_release at the end of the test gives
    // back.
    gles_pipeline *object = gles_pipeline_lookup(ctx, p);
    ASSERT_NE(object, nullptr);
    // Goes from a pipeline slot through the link result it holds to that program's resource table,
    // so a write to the returned table changes the counts that validation adds up.
    auto table = [&](uint32_t slot, uint32_t kind) {
        return link_summary_table(object->results[slot]->instance->program->summary, kind);
    };
    link_resource_table *samplers[2] = { table(GLES_PIPELINE_VERTEX, LINK_TABLE_SAMPLERS),
                                         table(GLES_PIPELINE_FRAGMENT, LINK_TABLE_SAMPLERS) };
    link_resource_table *storage[2] = { table(GLES_PIPELINE_VERTEX, LINK_TABLE_STORAGE_BLOCKS),
                                        table(GLES_PIPELINE_FRAGMENT, LINK_TABLE_STORAGE_BLOCKS) };
    // The counts the linker made, written back before the reference is dropped so that teardown
    // sees the real ones. The checks in the loop are EXPECTs, so a failing row does not skip the
    // restore.
    const uint32_t kept[4] = { samplers[0]->visible_count, samplers[1]->visible_count, storage[0]->instance_count,
                               storage[1]->instance_count };
    struct sum_case {
        uint32_t samplers[2], storage[2];
        GLint status;
        uint32_t message;
    };
    // The first row sits exactly on both limits: 48 + 48 = 96 samplers and 0 + 35 = 35 storage
    // blocks. One more of either fails, as 48 + 49 = 97 does with 288 and 1 + 35 = 36 does with
    // 290. The last row breaks both (97 and 40) and expects 288, so samplers are checked before
    // storage blocks.
    const sum_case cases[] = {
        { { 48, 48 }, { 0, 35 }, 1, 0 },    { { 48, 49 }, { 0, 0 }, 0, 288 }, { { 0, 97 }, { 0, 0 }, 0, 288 },
        { { 0, 0 }, { 1, 35 }, 0, 290 },    { { 0, 0 }, { 0, 36 }, 0, 290 },  { { 50, 47 }, { 20, 20 }, 0, 288 },
    };
    for (const sum_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.samplers[0] << "+" << c.samplers[1] << " samplers, " << c.storage[0]
                                        << "+" << c.storage[1] << " storage blocks");
        for (int k = 0; k < 2; ++k) {
            samplers[k]->visible_count = c.samplers[k];
            storage[k]->instance_count = c.storage[k];
        }
        // Writing the tables by hand bypasses the calls that normally report a change, so the
        // pipeline is told here. Otherwise validation could keep the result of the row before.
        gles_pipeline_changed(object);
        glValidateProgramPipeline(p);
        EXPECT_EQ(pipelineiv(p, GL_VALIDATE_STATUS), c.status);
        EXPECT_EQ(log(p), c.message ? gles_get_error_message(c.message) : "");
        EXPECT_EQ(take_error(), no_error);
    }
    samplers[0]->visible_count = kept[0];
    samplers[1]->visible_count = kept[1];
    storage[0]->instance_count = kept[2];
    storage[1]->instance_count = kept[3];
    gles_object_release(&object->base);
}

TEST_F(program_pipeline_test, a_relinked_program_is_validated_again)
{
    const GLuint vs_shader = vertex();
    const GLuint vs = link({ vs_shader }, true), fs = link({ fragment() }, true);
    const GLuint p = pipeline();
    glUseProgramStages(p, GL_VERTEX_SHADER_BIT, vs);
    glUseProgramStages(p, GL_FRAGMENT_SHADER_BIT, fs);
    glValidateProgramPipeline(p);
    ASSERT_EQ(pipelineiv(p, GL_VALIDATE_STATUS), 1);
    // A second validation with no change in between must keep the earlier result rather than reset
    // it.
    glValidateProgramPipeline(p);
    EXPECT_EQ(pipelineiv(p, GL_VALIDATE_STATUS), 1) << "nothing changed";

    /* The same program relinked without the separable flag. */
    glProgramParameteri(vs, GL_PROGRAM_SEPARABLE, GL_FALSE);
    // The flag is back at GL_TRUE before the link, so the relink succeeds as a separable one and
    // the status drops because of the relink alone.
    glProgramParameteri(vs, GL_PROGRAM_SEPARABLE, GL_TRUE);
    glLinkProgram(vs);
    EXPECT_EQ(pipelineiv(p, GL_VALIDATE_STATUS), 0) << "the relink runs the change step";
    glValidateProgramPipeline(p);
    EXPECT_EQ(pipelineiv(p, GL_VALIDATE_STATUS), 1);
    /* A failed relink leaves the pipeline with the last good link. */
    glProgramParameteri(vs, GL_PROGRAM_SEPARABLE, GL_FALSE);
    // vs holds just a vertex shader, and ES refuses to link a program without the separable flag
    // unless it has both a vertex and a fragment shader.
    glLinkProgram(vs);
    glValidateProgramPipeline(p);
    EXPECT_EQ(pipelineiv(p, GL_VALIDATE_STATUS), 1);

    /* A program relinked without the separable flag fails the first check. */
    const GLuint both = link({ vertex(), fragment() }, true);
    const GLuint q = pipeline();
    glUseProgramStages(q, GL_ALL_SHADER_BITS, both);
    glValidateProgramPipeline(q);
    ASSERT_EQ(pipelineiv(q, GL_VALIDATE_STATUS), 1);
    glProgramParameteri(both, GL_PROGRAM_SEPARABLE, GL_FALSE);
    glLinkProgram(both);
    glValidateProgramPipeline(q);
    EXPECT_EQ(pipelineiv(q, GL_VALIDATE_STATUS), 0);
    EXPECT_EQ(log(q), gles_get_error_message(279));
    EXPECT_EQ(take_error(), no_error);
}

// A pointer constant, so its address can be passed directly as the array of one string that
// glCreateShaderProgramv takes.
const char *const COMPUTE = R"(#version 310 es
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Out { float v[]; } o;
void main() { o.v[0] = 1.0; }
)";

/* Separable programs compiled from sources carry each varying's
 * interpolation qualifier: flat meets flat, smooth against flat is refused. */
TEST_F(program_pipeline_test, interpolation_qualifiers_from_sources_must_match)
{
    // Compiles and links in one call; the program comes out separable without the flag being set
    // here. A failure prints the source text.
    const auto make = [](GLenum kind, const char *text) {
        const GLuint program = glCreateShaderProgramv(kind, 1, &text);
        GLint status = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &status);
        EXPECT_EQ(status, 1) << text;
        return program;
    };
    // The two vertex sources differ in the flat qualifier alone and meet the same fragment
    // program, so a difference in status can come only from the qualifier.
    const GLuint vs_flat = make(GL_VERTEX_SHADER, "#version 310 es\nflat out vec4 v;\n"
                                                  "void main() { v = vec4(1.0); gl_Position = v; }\n");
    const GLuint vs_smooth = make(GL_VERTEX_SHADER, "#version 310 es\nout vec4 v;\n"
                                                    "void main() { v = vec4(1.0); gl_Position = v; }\n");
    const GLuint fs_flat = make(GL_FRAGMENT_SHADER, "#version 310 es\nprecision mediump float;\nflat in vec4 v;\n"
                                                    "out vec4 o;\nvoid main() { o = v; }\n");
    const struct {
        const char *what;
        GLuint vertex;
        GLint status;
    } cases[] = { { "flat against flat", vs_flat, 1 }, { "smooth against flat", vs_smooth, 0 } };
    for (const auto &c : cases) {
        const GLuint p = pipeline();
        glUseProgramStages(p, GL_VERTEX_SHADER_BIT, c.vertex);
        glUseProgramStages(p, GL_FRAGMENT_SHADER_BIT, fs_flat);
        glValidateProgramPipeline(p);
        EXPECT_EQ(pipelineiv(p, GL_VALIDATE_STATUS), c.status) << c.what;
        EXPECT_EQ(log(p), std::string(c.status ? "" : gles_get_error_message(287))) << c.what;
    }
    EXPECT_EQ(take_error(), no_error);
}

TEST_F(program_pipeline_test, create_shader_programv)
{
    // One call does the work of creating, compiling, attaching, linking and detaching; the queries
    // below check the traces each of these steps leaves.
    const GLuint program = glCreateShaderProgramv(GL_COMPUTE_SHADER, 1, &COMPUTE);
    ASSERT_NE(program, 0u);
    EXPECT_EQ(take_error(), no_error);
    GLint v = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &v);
    EXPECT_EQ(v, 1);
    glGetProgramiv(program, GL_PROGRAM_SEPARABLE, &v);
    EXPECT_EQ(v, 1);
    glGetProgramiv(program, GL_ATTACHED_SHADERS, &v);
    EXPECT_EQ(v, 0) << "the shader is detached and deleted";
    const GLuint p = pipeline();
    // The program works in a pipeline without a glProgramParameteri call, and a compute stage
    // alone is enough for validation to pass.
    glUseProgramStages(p, GL_COMPUTE_SHADER_BIT, program);
    EXPECT_EQ((GLuint)pipelineiv(p, GL_COMPUTE_SHADER), program);
    glValidateProgramPipeline(p);
    EXPECT_EQ(pipelineiv(p, GL_VALIDATE_STATUS), 1);

    /* A source that does not compile: a program with the compile log. */
    const char *broken = "#version 310 es\nlayout(local_size_x = 1) in;\nvoid main() { undefined_call(); }\n";
    // A compile failure is not a GL error: the call still returns a program, and the failure shows
    // in its link status and its log.
    const GLuint failed = glCreateShaderProgramv(GL_COMPUTE_SHADER, 1, &broken);
    ASSERT_NE(failed, 0u);
    EXPECT_EQ(take_error(), no_error);
    glGetProgramiv(failed, GL_LINK_STATUS, &v);
    EXPECT_EQ(v, 0);
    // More than 1 means real text, since a length of 1 would be the terminator alone.
    glGetProgramiv(failed, GL_INFO_LOG_LENGTH, &v);
    EXPECT_GT(v, 1) << "the shader's log";

    // A bad shader type, by contrast, gives no program: the result is 0 and an error is set.
    EXPECT_EQ(glCreateShaderProgramv(GL_TEXTURE_2D, 1, &COMPUTE), 0u);
    EXPECT_EQ(take_error().code, GLES_INVALID_ENUM) << "glCreateShader's error";
    /* An error pending before the call is the one that stays. */
    glBindProgramPipeline(4242);
    EXPECT_EQ(glCreateShaderProgramv(GL_TEXTURE_2D, 1, &COMPUTE), 0u);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 266 }));
}

} // namespace
