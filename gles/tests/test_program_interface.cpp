/* The program-interface queries over linked programs: the counts and
 * longest names of every interface, names and indices that round-trip,
 * a table of resource properties, the buffer-size rules of
 * glGetProgramResourceiv and the errors that leave the caller's buffers
 * alone. */
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "gles_buffer_test_util.h"

namespace {

const gles_test_error no_error = { 0, 0 };
const uint32_t KQ4 = cmpbe_chunk_VEHW_core_kq4;
const uint32_t FLOAT = cmpbe_chunk_TPGE_scalar_type_FLOAT, SINT = cmpbe_chunk_TPGE_scalar_type_SINT;

class program_interface_test : public gles_context_test {
protected:
    qcf2fx::arena fixtures;

    // Serialises the tree and loads it as a shader binary, so the interface is exactly what the
    // descriptions in graphics() say. The minor number is zeroed in root itself before writing.
    GLuint stage(GLenum type, cmpbe_chunk_QCF2 *root)
    {
        root->vehw.minor = 0;
        const std::vector<uint8_t> bytes = qcf2fx::write(root);
        const GLuint s = glCreateShader(type);
        glShaderBinary(1, &s, GL_ZUNO_SHADER_BINARY_QXR, bytes.data(), (GLsizei)bytes.size());
        return s;
    }
    GLuint link(std::initializer_list<GLuint> shaders)
    {
        const GLuint program = glCreateProgram();
        for (GLuint s : shaders)
            glAttachShader(program, s);
        glLinkProgram(program);
        GLint status = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &status);
        EXPECT_EQ(status, 1);
        return program;
    }
    /* Two attributes, a varying, four default-block uniforms, a block of
     * two members at binding 5, a sampler and one fragment output. */
    GLuint graphics()
    {
        qcf2fx::vertex_desc v;
        v.attributes = { { "a_position", FLOAT, 4 }, { "a_uv", FLOAT, 2 } };
        v.varyings = { { "v_color", FLOAT, 4 } };
        // u_mat is a mat4 and u_arr an array of two vec4. Many expected counts and lengths below
        // follow from these declarations, so a change here means changing the tables too.
        v.uniforms = { { "u_vec", FLOAT, 4 }, { "u_int", SINT, 1 }, { "u_mat", FLOAT, 4, 4 }, { "u_arr", FLOAT, 4, 0, 2 } };
        // Binding 5 is the declared one; resource_properties moves the block to 9 to show that the
        // query follows the current binding.
        v.uniform_blocks = { { "Lights", "lights", 5, { { "count", SINT, 1 }, { "colors", FLOAT, 4, 0, 3 } } } };
        v.core = KQ4;
        qcf2fx::fragment_desc f;
        // Taken from the vertex stage so that the varyings match when the two are linked.
        f.varyings = v.varyings;
        f.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 } };
        f.samplers = { { "s_tex", 2, 5 } };
        f.core = KQ4;
        return link({ stage(GL_VERTEX_SHADER, qcf2fx::vertex(fixtures, v)),
                      stage(GL_FRAGMENT_SHADER, qcf2fx::fragment(fixtures, f)) });
    }
    GLuint compute(const char *source)
    {
        const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        GLint status = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
        EXPECT_EQ(status, 1) << source;
        return link({ shader });
    }
    GLint interfaceiv(GLuint program, GLenum iface, GLenum pname)
    {
        // -7 is no answer these queries give, while 0 and -1 are real ones. A result of -7
        // therefore means the call wrote nothing, which the error cases rely on.
        GLint v = -7;
        glGetProgramInterfaceiv(program, iface, pname, &v);
        return v;
    }
    std::string name(GLuint program, GLenum iface, GLuint index)
    {
        // Zero-filled, so a call that writes nothing yields an empty string, and the length left
        // at -1 then fails the check. The reported length excludes the NUL, as strlen does.
        char text[128] = {};
        GLsizei length = -1;
        glGetProgramResourceName(program, iface, index, sizeof(text), &length, text);
        EXPECT_EQ(length, (GLsizei)strlen(text));
        return text;
    }
    GLint property(GLuint program, GLenum iface, const char *resource, GLenum prop)
    {
        // Looks the resource up by name first, so a property test also covers the name lookup. A
        // failed lookup is reported but does not stop the function; the query then runs with
        // GL_INVALID_INDEX.
        const GLuint index = glGetProgramResourceIndex(program, iface, resource);
        EXPECT_NE(index, GL_INVALID_INDEX) << resource;
        GLint v = -7;
        GLsizei length = -1;
        glGetProgramResourceiv(program, iface, index, 1, &prop, 1, &length, &v);
        EXPECT_EQ(length, 1) << resource;
        return v;
    }
};

// Under std430, head is at offset 0 and items at 16, because a vec4 aligns to 16 bytes. items has
// no declared size, which gives the storage test a run-time sized array to query.
const char *const STORAGE = R"(#version 310 es
layout(local_size_x = 1) in;
layout(std430, binding = 3) buffer Data { uint head; vec4 items[]; } data;
uniform float scale;
void main()
{
    data.items[0] = vec4(scale) * float(data.head);
}
)";

TEST_F(program_interface_test, counts_and_longest_names_of_every_interface)
{
    const GLuint program = graphics();
    struct count_case {
        GLenum iface, pname;
        GLint value;
        gles_test_error error;
    };
    // Name lengths count the NUL: "Lights" gives 7, "a_position" 11, "Lights.colors[0]" 17. Where
    // an error is expected the value is the untouched -7. A known property that does not suit the
    // interface is an INVALID_OPERATION, such as the name length of atomic counter buffers, which
    // have no names; an unknown property or interface is an INVALID_ENUM.
    const count_case cases[] = {
        /* A sampler, four uniforms and the block's two members. */
        { GL_UNIFORM, GL_ACTIVE_RESOURCES, 7, no_error },
        { GL_UNIFORM, GL_MAX_NAME_LENGTH, 17, no_error }, /* "Lights.colors[0]" */
        { GL_UNIFORM_BLOCK, GL_ACTIVE_RESOURCES, 1, no_error },
        { GL_UNIFORM_BLOCK, GL_MAX_NAME_LENGTH, 7, no_error },
        { GL_UNIFORM_BLOCK, GL_MAX_NUM_ACTIVE_VARIABLES, 2, no_error },
        { GL_PROGRAM_INPUT, GL_ACTIVE_RESOURCES, 2, no_error },
        { GL_PROGRAM_INPUT, GL_MAX_NAME_LENGTH, 11, no_error },
        { GL_PROGRAM_OUTPUT, GL_ACTIVE_RESOURCES, 1, no_error },
        { GL_SHADER_STORAGE_BLOCK, GL_ACTIVE_RESOURCES, 0, no_error },
        { GL_BUFFER_VARIABLE, GL_MAX_NAME_LENGTH, 0, no_error },
        { GL_ATOMIC_COUNTER_BUFFER, GL_ACTIVE_RESOURCES, 0, no_error },
        { GL_ATOMIC_COUNTER_BUFFER, GL_MAX_NUM_ACTIVE_VARIABLES, 0, no_error },
        { GL_TRANSFORM_FEEDBACK_VARYING, GL_ACTIVE_RESOURCES, 0, no_error },
        { GL_ATOMIC_COUNTER_BUFFER, GL_MAX_NAME_LENGTH, -7, { GLES_INVALID_OPERATION, 259 } },
        { GL_PROGRAM_INPUT, GL_MAX_NUM_ACTIVE_VARIABLES, -7, { GLES_INVALID_OPERATION, 259 } },
        { GL_UNIFORM, GL_TYPE, -7, { GLES_INVALID_ENUM, 11 } },
        { GL_TEXTURE_2D, GL_ACTIVE_RESOURCES, -7, { GLES_INVALID_ENUM, 259 } },
    };
    for (const count_case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.iface << " " << c.pname);
        EXPECT_EQ(interfaceiv(program, c.iface, c.pname), c.value);
        EXPECT_EQ(take_error(), c.error);
    }
    glGetProgramInterfaceiv(program, GL_UNIFORM, GL_ACTIVE_RESOURCES, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 61 }));

    /* An unlinked program answers zero. */
    const GLuint unlinked = glCreateProgram();
    EXPECT_EQ(interfaceiv(unlinked, GL_UNIFORM, GL_ACTIVE_RESOURCES), 0);
    EXPECT_EQ(take_error(), no_error);
}

TEST_F(program_interface_test, names_and_indices_round_trip)
{
    const GLuint program = graphics();
    for (GLenum iface : { GL_UNIFORM, GL_UNIFORM_BLOCK, GL_PROGRAM_INPUT, GL_PROGRAM_OUTPUT }) {
        // Valid indices run from 0 to n - 1, so n itself serves below as the first bad index.
        const GLint n = interfaceiv(program, iface, GL_ACTIVE_RESOURCES);
        for (GLint i = 0; i < n; ++i) {
            const std::string text = name(program, iface, (GLuint)i);
            EXPECT_FALSE(text.empty());
            EXPECT_EQ(glGetProgramResourceIndex(program, iface, text.c_str()), (GLuint)i) << text;
            GLint length = -1;
            const GLenum prop = GL_NAME_LENGTH;
            glGetProgramResourceiv(program, iface, (GLuint)i, 1, &prop, 1, nullptr, &length);
            // GL_NAME_LENGTH includes the NUL and text.size() does not, hence the + 1.
            EXPECT_EQ(length, (GLint)text.size() + 1) << text;
        }
        EXPECT_EQ(take_error(), no_error);
        char text[8];
        glGetProgramResourceName(program, iface, (GLuint)n, sizeof(text), nullptr, text);
        // Only the code is compared, since the message number differs from one interface to
        // another; the table of bad indices below checks the numbers.
        EXPECT_EQ(take_error().code, GLES_INVALID_VALUE);
    }
    // An array answers to its bare name as well as to its first element, with one index for both.
    EXPECT_EQ(glGetProgramResourceIndex(program, GL_UNIFORM, "u_arr"), glGetProgramResourceIndex(program, GL_UNIFORM, "u_arr[0]"));
    EXPECT_EQ(glGetProgramResourceIndex(program, GL_UNIFORM, "missing"), GL_INVALID_INDEX);
    // A name with the reserved gl_ prefix is simply not found and raises no error. A null name,
    // below, returns the same index but does raise one.
    EXPECT_EQ(glGetProgramResourceIndex(program, GL_UNIFORM, "gl_zunoSomething"), GL_INVALID_INDEX);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(glGetProgramResourceIndex(program, GL_UNIFORM, nullptr), GL_INVALID_INDEX);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 61 }));

    /* A cut name, and the messages of each interface's bad index. */
    char cut[4];
    GLsizei length = -1;
    // Four bytes hold three characters and the NUL. Both inputs have longer names ("a_uv" has four
    // characters), so the cut happens whichever of them is index 0.
    glGetProgramResourceName(program, GL_PROGRAM_INPUT, 0, sizeof(cut), &length, cut);
    EXPECT_EQ(strlen(cut), 3u);
    EXPECT_EQ(length, 3) << "the characters written";
    // 99 is past the end of every interface here, including those with no resources at all in this
    // program.
    const struct {
        GLenum iface;
        uint32_t message;
    } bad[] = { { GL_UNIFORM, 84 }, { GL_UNIFORM_BLOCK, 211 }, { GL_PROGRAM_INPUT, 83 }, { GL_PROGRAM_OUTPUT, 87 },
                { GL_SHADER_STORAGE_BLOCK, 212 }, { GL_BUFFER_VARIABLE, 86 }, { GL_TRANSFORM_FEEDBACK_VARYING, 228 } };
    for (const auto &b : bad) {
        glGetProgramResourceName(program, b.iface, 99, sizeof(cut), nullptr, cut);
        EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, b.message })) << std::hex << b.iface;
    }
    const GLuint unlinked = glCreateProgram();
    // Index 0 of an unlinked program gives INVALID_OPERATION, not the INVALID_VALUE of a bad
    // index, though with the same message number as for uniforms.
    glGetProgramResourceName(unlinked, GL_UNIFORM, 0, sizeof(cut), nullptr, cut);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 84 }));
}

TEST_F(program_interface_test, resource_properties)
{
    const GLuint program = graphics();
    // Replaces the declared binding 5 without a new link; the table expects 9.
    glUniformBlockBinding(program, 0, 9);
    // Block members come last in the uniform list. With 7 uniforms, 2 of them members, the first
    // member has index 5; the GL_ACTIVE_VARIABLES check below uses this.
    const GLint members = interfaceiv(program, GL_UNIFORM, GL_ACTIVE_RESOURCES) - 2;
    struct property_case {
        GLenum iface;
        const char *resource;
        GLenum prop;
        GLint value;
    };
    // A uniform outside any block answers -1 for offset, block index and array stride. A block
    // member has real values for these but no location, so there the -1 moves to GL_LOCATION.
    // colors is a vec4 array, so its stride is 16, and its matrix stride is 0 because it is no
    // matrix. The vertex stage alone declares u_vec and Lights, and the fragment stage alone
    // s_tex, which fixes the referenced-by answers.
    const property_case cases[] = {
        { GL_UNIFORM, "u_vec", GL_TYPE, GL_FLOAT_VEC4 },
        { GL_UNIFORM, "u_vec", GL_ARRAY_SIZE, 1 },
        { GL_UNIFORM, "u_vec", GL_OFFSET, -1 },
        { GL_UNIFORM, "u_vec", GL_BLOCK_INDEX, -1 },
        { GL_UNIFORM, "u_vec", GL_ARRAY_STRIDE, -1 },
        { GL_UNIFORM, "u_vec", GL_ATOMIC_COUNTER_BUFFER_INDEX, -1 },
        { GL_UNIFORM, "u_vec", GL_REFERENCED_BY_VERTEX_SHADER, 1 },
        { GL_UNIFORM, "u_vec", GL_REFERENCED_BY_COMPUTE_SHADER, 0 },
        { GL_UNIFORM, "u_mat", GL_TYPE, GL_FLOAT_MAT4 },
        { GL_UNIFORM, "u_arr", GL_ARRAY_SIZE, 2 },
        { GL_UNIFORM, "u_int", GL_TYPE, GL_INT },
        { GL_UNIFORM, "s_tex", GL_TYPE, GL_SAMPLER_2D },
        { GL_UNIFORM, "s_tex", GL_REFERENCED_BY_FRAGMENT_SHADER, 1 },
        { GL_UNIFORM, "s_tex", GL_REFERENCED_BY_VERTEX_SHADER, 0 },
        { GL_UNIFORM, "Lights.count", GL_BLOCK_INDEX, 0 },
        { GL_UNIFORM, "Lights.count", GL_OFFSET, 0 },
        { GL_UNIFORM, "Lights.count", GL_LOCATION, -1 },
        { GL_UNIFORM, "Lights.colors", GL_ARRAY_SIZE, 3 },
        { GL_UNIFORM, "Lights.colors", GL_ARRAY_STRIDE, 16 },
        { GL_UNIFORM, "Lights.colors", GL_MATRIX_STRIDE, 0 },
        { GL_UNIFORM_BLOCK, "Lights", GL_BUFFER_BINDING, 9 },
        { GL_UNIFORM_BLOCK, "Lights", GL_NUM_ACTIVE_VARIABLES, 2 },
        { GL_UNIFORM_BLOCK, "Lights", GL_NAME_LENGTH, 7 },
        { GL_UNIFORM_BLOCK, "Lights", GL_REFERENCED_BY_VERTEX_SHADER, 1 },
        { GL_UNIFORM_BLOCK, "Lights", GL_REFERENCED_BY_FRAGMENT_SHADER, 0 },
        { GL_PROGRAM_INPUT, "a_uv", GL_TYPE, GL_FLOAT_VEC2 },
        { GL_PROGRAM_INPUT, "a_uv", GL_LOCATION, glGetAttribLocation(program, "a_uv") },
        { GL_PROGRAM_INPUT, "a_uv", GL_IS_PER_PATCH, 0 },
        { GL_PROGRAM_INPUT, "a_uv", GL_REFERENCED_BY_VERTEX_SHADER, 1 },
        { GL_PROGRAM_OUTPUT, "o_color", GL_LOCATION, 0 },
        { GL_PROGRAM_OUTPUT, "o_color", GL_TYPE, GL_FLOAT_VEC4 },
        { GL_PROGRAM_OUTPUT, "o_color", GL_REFERENCED_BY_FRAGMENT_SHADER, 1 },
    };
    for (const property_case &c : cases)
        EXPECT_EQ(property(program, c.iface, c.resource, c.prop), c.value) << c.resource << " " << std::hex << c.prop;
    // Locations are chosen by the link, so they are compared with the older query and not with
    // fixed numbers.
    EXPECT_EQ(property(program, GL_UNIFORM, "u_vec", GL_LOCATION), glGetUniformLocation(program, "u_vec"));
    EXPECT_EQ(property(program, GL_UNIFORM, "s_tex", GL_LOCATION), glGetUniformLocation(program, "s_tex"));
    EXPECT_EQ(take_error(), no_error);

    /* The block's members are indices of the uniform interface. */
    const GLuint block = glGetProgramResourceIndex(program, GL_UNIFORM_BLOCK, "Lights");
    const GLenum active = GL_ACTIVE_VARIABLES;
    GLint indices[3] = { -1, -1, -1 };
    GLsizei length = -1;
    // One property can yield several values: GL_ACTIVE_VARIABLES gives an index per member. There
    // is room for three and the block has two, so length is 2 and the last slot keeps its -1.
    glGetProgramResourceiv(program, GL_UNIFORM_BLOCK, block, 1, &active, 3, &length, indices);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(indices[0], members);
    EXPECT_EQ(indices[1], members + 1);
    EXPECT_EQ(indices[2], -1);
    EXPECT_EQ(name(program, GL_UNIFORM, (GLuint)indices[0]).find("count") != std::string::npos, true);
    EXPECT_EQ(glGetProgramResourceLocation(program, GL_UNIFORM, "u_vec"), glGetUniformLocation(program, "u_vec"));
    EXPECT_EQ(glGetProgramResourceLocation(program, GL_PROGRAM_OUTPUT, "o_color"), 0);
    EXPECT_EQ(glGetProgramResourceLocation(program, GL_PROGRAM_INPUT, "a_position"),
              glGetAttribLocation(program, "a_position"));
    // A built-in input has no location to report, and asking is no error. A uniform block, below,
    // is an interface without locations, and asking there is an INVALID_ENUM.
    EXPECT_EQ(glGetProgramResourceLocation(program, GL_PROGRAM_INPUT, "gl_VertexID"), -1);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(glGetProgramResourceLocation(program, GL_UNIFORM_BLOCK, "Lights"), -1);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 259 }));
}

TEST_F(program_interface_test, buffer_size_and_invalid_properties)
{
    const GLuint program = graphics();
    const GLuint index = glGetProgramResourceIndex(program, GL_UNIFORM, "u_arr");
    /* bufSize 1 keeps the first value only. */
    const GLenum two[] = { GL_TYPE, GL_ARRAY_SIZE };
    GLint values[3] = { -7, -7, -7 };
    GLsizei length = -1;
    // Two properties are asked for with room for one value. The call raises no error: it stops
    // after the type, reports 1 and leaves values[1] alone.
    glGetProgramResourceiv(program, GL_UNIFORM, index, 2, two, 1, &length, values);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(values[0], GL_FLOAT_VEC4);
    EXPECT_EQ(values[1], -7);

    struct error_case {
        const char *what;
        GLenum iface;
        GLuint index;
        GLsizei prop_count;
        GLenum props[2];
        GLsizei buf_size;
        gles_test_error error;
    };
    // The first two cases put a valid property before the bad one and still expect out[0] to be
    // untouched, so all properties have to be checked before any value is written.
    const error_case cases[] = {
        { "offset of an input", GL_PROGRAM_INPUT, 0, 2, { GL_TYPE, GL_OFFSET }, 3, { GLES_INVALID_OPERATION, 11 } },
        { "an unknown property", GL_UNIFORM, index, 2, { GL_TYPE, GL_TEXTURE_2D }, 3, { GLES_INVALID_ENUM, 11 } },
        { "location of a block", GL_UNIFORM_BLOCK, 0, 1, { GL_LOCATION }, 3, { GLES_INVALID_OPERATION, 11 } },
        { "an index past the end", GL_UNIFORM, 99, 1, { GL_TYPE }, 3, { GLES_INVALID_VALUE, 84 } },
        { "negative bufSize", GL_UNIFORM, index, 1, { GL_TYPE }, -1, { GLES_INVALID_VALUE, 40 } },
        { "no properties", GL_UNIFORM, index, 0, { GL_TYPE }, 3, { GLES_INVALID_VALUE, 42 } },
    };
    for (const error_case &c : cases) {
        // Reset for each case, so a stray write cannot hide behind an earlier one.
        GLint out[3] = { -7, -7, -7 };
        length = -7;
        glGetProgramResourceiv(program, c.iface, c.index, c.prop_count, c.props, c.buf_size, &length, out);
        EXPECT_EQ(take_error(), c.error) << c.what;
        EXPECT_EQ(out[0], -7) << c.what << ": nothing written";
        EXPECT_EQ(length, -7) << c.what;
    }
    const GLuint unlinked = glCreateProgram();
    // Here an unlinked program gives INVALID_VALUE, while glGetProgramResourceName on one gives
    // INVALID_OPERATION.
    glGetProgramResourceiv(unlinked, GL_SHADER_STORAGE_BLOCK, 0, 1, two, 1, nullptr, values);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 91 }));
}

TEST_F(program_interface_test, storage_blocks_and_buffer_variables)
{
    const GLuint program = compute(STORAGE);
    EXPECT_EQ(interfaceiv(program, GL_SHADER_STORAGE_BLOCK, GL_ACTIVE_RESOURCES), 1);
    EXPECT_EQ(interfaceiv(program, GL_SHADER_STORAGE_BLOCK, GL_MAX_NUM_ACTIVE_VARIABLES), 2);
    EXPECT_EQ(interfaceiv(program, GL_BUFFER_VARIABLE, GL_ACTIVE_RESOURCES), 2);
    EXPECT_EQ(interfaceiv(program, GL_PROGRAM_OUTPUT, GL_ACTIVE_RESOURCES), 0);
    EXPECT_EQ(take_error(), no_error);
    const GLuint block = glGetProgramResourceIndex(program, GL_SHADER_STORAGE_BLOCK, "Data");
    ASSERT_EQ(block, 0u);
    EXPECT_EQ(name(program, GL_SHADER_STORAGE_BLOCK, 0), "Data");
    // Five properties give six values, since GL_ACTIVE_VARIABLES adds one per member. It is asked
    // for last so that the single values stay at 0 to 3 and the member indices land in values[4]
    // and values[5].
    const GLenum props[] = { GL_BUFFER_BINDING, GL_NUM_ACTIVE_VARIABLES, GL_REFERENCED_BY_COMPUTE_SHADER,
                             GL_REFERENCED_BY_VERTEX_SHADER, GL_ACTIVE_VARIABLES };
    GLint values[6] = { -7, -7, -7, -7, -7, -7 };
    GLsizei length = -1;
    glGetProgramResourceiv(program, GL_SHADER_STORAGE_BLOCK, block, 5, props, 6, &length, values);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(length, 6);
    EXPECT_EQ(values[0], 3);
    EXPECT_EQ(values[1], 2);
    EXPECT_EQ(values[2], 1);
    EXPECT_EQ(values[3], 0);

    /* The members: the scalar head and the run-time sized tail. */
    std::vector<std::string> names;
    // Names are fetched through the indices the block returned and reused for the lookups below,
    // so the test does not depend on how a member name is spelled in full.
    for (GLint k = 0; k < 2; ++k)
        names.push_back(name(program, GL_BUFFER_VARIABLE, (GLuint)values[4 + k]));
    EXPECT_NE(names[0].find("head"), std::string::npos) << names[0];
    EXPECT_NE(names[1].find("items"), std::string::npos) << names[1];
    struct variable_case {
        GLenum prop;
        GLint head, items;
    };
    // head is no array: its stride is 0 and its top-level array size 1. items has no size in the
    // shader, so its top-level size is 0, while its stride is the 16 bytes of a vec4. Both offsets
    // are relative to the block, which has index 0.
    const variable_case cases[] = {
        { GL_TYPE, GL_UNSIGNED_INT, GL_FLOAT_VEC4 },
        { GL_OFFSET, 0, 16 },
        { GL_BLOCK_INDEX, 0, 0 },
        { GL_ARRAY_STRIDE, 0, 16 },
        { GL_TOP_LEVEL_ARRAY_SIZE, 1, 0 },
        { GL_TOP_LEVEL_ARRAY_STRIDE, 0, 16 },
        { GL_REFERENCED_BY_COMPUTE_SHADER, 1, 1 },
    };
    for (const variable_case &c : cases) {
        EXPECT_EQ(property(program, GL_BUFFER_VARIABLE, names[0].c_str(), c.prop), c.head) << std::hex << c.prop;
        EXPECT_EQ(property(program, GL_BUFFER_VARIABLE, names[1].c_str(), c.prop), c.items) << std::hex << c.prop;
    }
    EXPECT_EQ(property(program, GL_UNIFORM, "scale", GL_TYPE), GL_FLOAT);
    // A compute program has no outputs. This lookup raises an error along with the -1, unlike the
    // unknown uniform of a graphics program in the last test, which returns -1 and raises none.
    EXPECT_EQ(glGetProgramResourceLocation(program, GL_PROGRAM_OUTPUT, "o"), -1);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 87 }));
}

} // namespace

/* What the queries answer for what a program does not have: locations -1,
 * indices GL_INVALID_INDEX, counts 0; the location past the last and an
 * index one past the last block are errors that write nothing. */
TEST_F(program_interface_test, queries_of_what_the_program_lacks)
{
    const GLuint program = graphics();
    struct location_case {
        const char *what;
        GLint got;
    };
    // The queries run while the table is built, so the one take_error() after the loop covers them
    // all. u_arr has elements 0 and 1, which makes [2] the first bad one, and a block member is
    // known as "Lights.count", not "count".
    const location_case locations[] = {
        { "an unknown uniform", glGetUniformLocation(program, "missing") },
        { "one past the last array element", glGetUniformLocation(program, "u_arr[2]") },
        { "a block member by its bare name", glGetUniformLocation(program, "count") },
        { "an unknown resource", glGetProgramResourceLocation(program, GL_UNIFORM, "missing") },
        { "an unknown attribute", glGetAttribLocation(program, "a_missing") },
        { "an unknown output", glGetFragDataLocation(program, "o_missing") },
    };
    for (const location_case &c : locations)
        EXPECT_EQ(c.got, -1) << c.what;
    EXPECT_EQ(take_error(), (gles_test_error{ 0, 0 }));
    /* The location just past the last one is no uniform; -1 is ignored. */
    GLint last = -1;
    // Takes the highest location over all uniforms that have one, array elements included, so last
    // + 1 belongs to none of them.
    for (const char *u : { "u_vec", "u_int", "u_mat", "u_arr[0]", "u_arr[1]", "s_tex" })
        last = std::max(last, glGetUniformLocation(program, u));
    // glUniform1i acts on the program in use. Without this call it would fail for lack of a
    // program, and the error below would prove nothing about the location.
    glUseProgram(program);
    glUniform1i(last + 1, 0);
    EXPECT_EQ(take_error().code, (uint32_t)GLES_INVALID_OPERATION);
    glUniform1i(-1, 0);
    EXPECT_EQ(take_error(), (gles_test_error{ 0, 0 }));

    EXPECT_EQ(glGetUniformBlockIndex(program, "Missing"), GL_INVALID_INDEX);
    EXPECT_EQ(glGetUniformBlockIndex(program, "Lights[0]"), GL_INVALID_INDEX) << "not an array";
    const GLchar *names[] = { "missing", "u_vec" };
    GLuint indices[2] = { 7, 7 };
    // The entries are answered one by one: an unknown name gets GL_INVALID_INDEX in its own slot,
    // raises no error and does not stop the name after it from being found.
    glGetUniformIndices(program, 2, names, indices);
    EXPECT_EQ(indices[0], GL_INVALID_INDEX);
    EXPECT_NE(indices[1], GL_INVALID_INDEX);
    EXPECT_EQ(take_error(), (gles_test_error{ 0, 0 }));

    /* No atomic counters: nothing to count and no buffer 0. */
    EXPECT_EQ(interfaceiv(program, GL_ATOMIC_COUNTER_BUFFER, GL_ACTIVE_RESOURCES), 0);
    EXPECT_EQ(interfaceiv(program, GL_ATOMIC_COUNTER_BUFFER, GL_MAX_NUM_ACTIVE_VARIABLES), 0);
    GLint buffers = -7;
    glGetProgramiv(program, GL_ACTIVE_ATOMIC_COUNTER_BUFFERS, &buffers);
    EXPECT_EQ(buffers, 0);
    EXPECT_EQ(take_error(), (gles_test_error{ 0, 0 }));

    /* The one block is index 0; index 1 is no block. */
    GLint blocks = -7;
    glGetProgramiv(program, GL_ACTIVE_UNIFORM_BLOCKS, &blocks);
    ASSERT_EQ(blocks, 1);
    char text[32] = "untouched";
    GLsizei length = -7;
    // The buffer has room for a name, so the bad index is the only cause of the error. The text
    // and the -7 set beforehand show that neither output was written.
    glGetActiveUniformBlockName(program, 1, sizeof(text), &length, text);
    EXPECT_EQ(take_error().code, (uint32_t)GLES_INVALID_VALUE);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(length, -7);
    for (GLenum pname : { GL_UNIFORM_BLOCK_DATA_SIZE, GL_UNIFORM_BLOCK_NAME_LENGTH,
                          GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS, GL_UNIFORM_BLOCK_REFERENCED_BY_VERTEX_SHADER }) {
        // Set anew for each property, so -7 afterwards shows that this very query wrote nothing.
        GLint v = -7;
        glGetActiveUniformBlockiv(program, 1, pname, &v);
        EXPECT_EQ(take_error().code, (uint32_t)GLES_INVALID_VALUE) << pname;
        EXPECT_EQ(v, -7) << pname;
    }
    EXPECT_EQ(glGetProgramResourceIndex(program, GL_UNIFORM_BLOCK, "Missing"), GL_INVALID_INDEX);
    EXPECT_EQ(take_error(), (gles_test_error{ 0, 0 }));
}
