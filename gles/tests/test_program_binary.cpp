/* Program binaries: what a link saves (stage blocks and the attribute
 * bindings), round trips that answer and dispatch as the original did,
 * a table of malformed and foreign blobs that are refused (the program
 * then unlinked, nothing else lost), and the buffer rules of
 * glGetProgramBinary. */
#include <string.h>

#include <string>
#include <vector>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "gles_buffer_test_util.h"

namespace {

// What take_error() yields when nothing is pending: the GL error code, then a message number, so a
// comparison also checks which message was raised.
const gles_test_error no_error = { 0, 0 };
const uint32_t KQ4 = cmpbe_chunk_VEHW_core_kq4;
const uint32_t FLOAT = cmpbe_chunk_TPGE_scalar_type_FLOAT;

// Little-endian: the bytes 10 00 00 00 (hex) give 16. The bytes are widened before shifting
// because uint8_t promotes to int, and a top byte of 0x80 or more would reach the sign bit. The
// caller keeps at + 4 within b.
uint32_t read32(const std::vector<uint8_t> &b, size_t at)
{
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

void write32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

/* The tags of a blob's blocks in order. */
std::vector<std::string> tags(const std::vector<uint8_t> &blob)
{
    std::vector<std::string> out;
    // Blocks follow a 16-byte header; a block is a 4-byte tag, a 4-byte payload length and the
    // payload. A block at 16 with 40 payload bytes puts the next one at 64. The bound keeps tag
    // and length readable before they are used.
    for (size_t at = 16; at + 8 <= blob.size(); at += 8 + read32(blob, at + 4))
        out.emplace_back(reinterpret_cast<const char *>(&blob[at]), 4);
    return out;
}

// The same walk as tags(), stopping at the first match. The result is the offset of the tag, so +
// 4 is the length and + 8 the payload. 0 means absent: it lies in the header and cannot be a
// block.
size_t block_at(const std::vector<uint8_t> &b, const char *tag)
{
    for (size_t at = 16; at + 8 <= b.size(); at += 8 + read32(b, at + 4))
        if (memcmp(&b[at], tag, 4) == 0)
            return at;
    return 0;
}

class program_binary_test : public gles_context_test {
protected:
    qcf2fx::arena fixtures;

    GLint programiv(GLuint program, GLenum pname)
    {
        // Starts at -1 so that a query that wrote nothing is not mistaken for the 0 of a failed
        // link.
        GLint v = -1;
        glGetProgramiv(program, pname, &v);
        return v;
    }
    // Loads the serialised tree as a shader binary, with no source compile. The bytes are freed on
    // return, so the shader cannot depend on them later. root is modified: its minor number is
    // zeroed before writing.
    GLuint stage(GLenum type, cmpbe_chunk_QCF2 *root)
    {
        root->vehw.minor = 0;
        const std::vector<uint8_t> bytes = qcf2fx::write(root);
        const GLuint s = glCreateShader(type);
        glShaderBinary(1, &s, GL_ZUNO_SHADER_BINARY_QXR, bytes.data(), (GLsizei)bytes.size());
        return s;
    }
    GLuint link(std::initializer_list<GLuint> shaders, bool separable = false)
    {
        const GLuint program = glCreateProgram();
        // The flag takes effect at link time, so it is set before glLinkProgram.
        if (separable)
            glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
        for (GLuint s : shaders)
            glAttachShader(program, s);
        glLinkProgram(program);
        EXPECT_EQ(programiv(program, GL_LINK_STATUS), 1);
        return program;
    }
    GLuint vertex()
    {
        qcf2fx::vertex_desc v;
        v.attributes = { { "a_position", FLOAT, 4 }, { "a_uv", FLOAT, 2 } };
        // fragment() declares the same v_color as its input; name and type have to agree for the
        // two stages to link.
        v.varyings = { { "v_color", FLOAT, 4 } };
        v.uniforms = { { "u_vec", FLOAT, 4 }, { "u_arr", FLOAT, 4, 0, 2 } };
        v.core = KQ4;
        return stage(GL_VERTEX_SHADER, qcf2fx::vertex(fixtures, v));
    }
    GLuint fragment()
    {
        qcf2fx::fragment_desc f;
        f.varyings = { { "v_color", FLOAT, 4 } };
        f.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 } };
        f.samplers = { { "s_tex", 2, 5 } };
        f.core = KQ4;
        return stage(GL_FRAGMENT_SHADER, qcf2fx::fragment(fixtures, f));
    }
    std::vector<uint8_t> save(GLuint program)
    {
        // Sized exactly from the program's own answer, so the check below also proves that the
        // reported and the written length agree.
        std::vector<uint8_t> blob((size_t)programiv(program, GL_PROGRAM_BINARY_LENGTH));
        GLenum format = 0;
        GLsizei length = -1;
        glGetProgramBinary(program, (GLsizei)blob.size(), &length, &format, blob.data());
        EXPECT_EQ(format, (GLenum)GL_ZUNO_PROGRAM_BINARY_QXR);
        EXPECT_EQ(length, (GLsizei)blob.size());
        return blob;
    }
    // Callers check both take_error() and GL_LINK_STATUS, since a load can leave the program
    // unlinked without raising a GL error.
    void load(GLuint program, const std::vector<uint8_t> &blob)
    {
        glProgramBinary(program, GL_ZUNO_PROGRAM_BINARY_QXR, blob.data(), (GLsizei)blob.size());
    }
};

TEST_F(program_binary_test, a_graphics_program_saves_its_stages_and_bindings)
{
    const GLuint program = link({ vertex(), fragment() });
    const std::vector<uint8_t> blob = save(program);
    ASSERT_GE(blob.size(), 16u);
    EXPECT_EQ(memcmp(blob.data(), "QPB1", 4), 0);
    // The length word counts what follows it, so the 8 bytes of magic and length are added back.
    EXPECT_EQ(read32(blob, 4) + 8, blob.size());
    EXPECT_EQ(read32(blob, 8), 2u) << "version";
    EXPECT_EQ(read32(blob, 12), 0u) << "not separable";
    EXPECT_EQ(tags(blob), (std::vector<std::string>{ "VERT", "FRAG", "BATT" }));

    /* The bindings: the two built-ins first, each name padded to 4. */
    size_t at = 16;
    while (memcmp(&blob[at], "BATT", 4) != 0)
        at += 8 + read32(blob, at + 4);
    // From here the payload holds a count, then per binding a "STRI" tag, a name length, the
    // padded name and a number. The first entry has its tag at 4, length at 8, name at 12 and
    // number at 24; the second has them at 28, 32, 36 and 52. That ends at 56, the sum checked
    // next.
    const size_t batt = at + 8;
    EXPECT_EQ(read32(blob, at + 4), 4u + (12 + 12) + (12 + 16)) << "gl_VertexID pads to 12, gl_InstanceID to 16";
    EXPECT_EQ(read32(blob, batt), 2u);
    EXPECT_EQ(memcmp(&blob[batt + 4], "STRI", 4), 0);
    EXPECT_EQ(read32(blob, batt + 8), 12u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&blob[batt + 12]), "gl_VertexID");
    EXPECT_EQ(read32(blob, batt + 24), 16u);
    EXPECT_EQ(read32(blob, batt + 32), 16u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&blob[batt + 36]), "gl_InstanceID");
    EXPECT_EQ(read32(blob, batt + 52), 17u);

    /* bufSize equal to the length succeeds; one less writes nothing. */
    std::vector<uint8_t> out(blob.size(), 0xAB);
    GLenum format = 0;
    GLsizei length = -1;
    // length and out keep their starting values, -1 and 0xAB, so a partial write would show.
    glGetProgramBinary(program, (GLsizei)blob.size() - 1, &length, &format, out.data());
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 170 }));
    EXPECT_EQ(length, -1);
    EXPECT_EQ(out[0], 0xAB);
    glGetProgramBinary(program, -1, &length, &format, out.data());
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 43 }));
    glGetProgramBinary(program, (GLsizei)out.size(), &length, nullptr, out.data());
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 61 }));
    const GLuint unlinked = glCreateProgram();
    glGetProgramBinary(unlinked, (GLsizei)out.size(), &length, &format, out.data());
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 8 }));
}

TEST_F(program_binary_test, a_round_trip_answers_as_the_original)
{
    const GLuint original = glCreateProgram();
    // A binding takes effect at the next link. The link() helper creates and links in one step and
    // leaves no place for it, so this test does the steps itself.
    glBindAttribLocation(original, 7, "a_uv");
    glAttachShader(original, vertex());
    glAttachShader(original, fragment());
    glLinkProgram(original);
    ASSERT_EQ(programiv(original, GL_LINK_STATUS), 1);
    std::vector<uint8_t> blob = save(original);
    // block_at gives the tag, so + 8 is the count. a_position was given no explicit location and
    // is not among the three.
    EXPECT_EQ(read32(blob, block_at(blob, "BATT") + 8), 3u) << "the built-ins and a_uv";

    const GLuint restored = glCreateProgram();
    load(restored, blob);
    /* The application's buffer may go at once: the link keeps copies. */
    std::fill(blob.begin(), blob.end(), 0xEE);
    blob.clear();
    blob.shrink_to_fit();
    EXPECT_EQ(take_error(), no_error);
    ASSERT_EQ(programiv(restored, GL_LINK_STATUS), 1);
    // glBindAttribLocation was not called on restored, so the location of a_uv has to come from
    // the blob. a_position checks that an automatically chosen location comes out the same too.
    EXPECT_EQ(glGetAttribLocation(restored, "a_uv"), glGetAttribLocation(original, "a_uv"));
    EXPECT_EQ(glGetAttribLocation(restored, "a_position"), glGetAttribLocation(original, "a_position"));
    for (const char *name : { "u_vec", "u_arr", "u_arr[1]", "s_tex" })
        EXPECT_EQ(glGetUniformLocation(restored, name), glGetUniformLocation(original, name)) << name;
    for (GLenum pname : { GL_ACTIVE_UNIFORMS, GL_ACTIVE_ATTRIBUTES, GL_ACTIVE_UNIFORM_MAX_LENGTH })
        EXPECT_EQ(programiv(restored, pname), programiv(original, pname)) << std::hex << pname;
    EXPECT_EQ(save(restored), save(original)) << "a restored program saves the same blob";
    glUseProgram(restored);
    glUniform4f(glGetUniformLocation(restored, "u_vec"), 1, 2, 3, 4);
    GLfloat v[4] = {};
    glGetUniformfv(restored, glGetUniformLocation(restored, "u_vec"), v);
    EXPECT_EQ(v[3], 4.0f);
    EXPECT_EQ(take_error(), no_error);
}

TEST_F(program_binary_test, separable_stages_restore_only_into_separable_programs)
{
    const GLuint fragment_only = link({ fragment() }, true);
    const std::vector<uint8_t> blob = save(fragment_only);
    EXPECT_EQ(read32(blob, 12), 1u);
    EXPECT_EQ(tags(blob), (std::vector<std::string>{ "FRAG" }));

    // A new program is not separable by default, which disagrees with the 1 stored at offset 12.
    const GLuint plain = glCreateProgram();
    load(plain, blob);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 120 }));
    EXPECT_EQ(programiv(plain, GL_LINK_STATUS), 0);

    const GLuint separable = glCreateProgram();
    // Must come before load(), which compares the program's flag with the blob's.
    glProgramParameteri(separable, GL_PROGRAM_SEPARABLE, GL_TRUE);
    load(separable, blob);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(programiv(separable, GL_LINK_STATUS), 1);
    EXPECT_EQ(programiv(separable, GL_PROGRAM_SEPARABLE), 1);
}

/* A blob edited by `edit` from the saved vertex + fragment blob. */
struct refused_case {
    const char *what;
    void (*edit)(std::vector<uint8_t> &blob);
    // no_error marks an edit that raises no GL error and shows up only as a failed link.
    gles_test_error error;
};

// Header faults give 119, block faults 120. Edits that resize the blob also rewrite the length
// word, so the size itself is at fault and not a mismatch. 0xFFFFFFF8 + 8 is 0 in 32 bits, so a
// wrapped sum would seem to fit. In BATT, + 8 is the count, + 16 the first name's length and + 20
// the name; 12 bytes of 'x' there cover "gl_VertexID" and its NUL.
const refused_case refused_cases[] = {
    { "8 bytes", [](std::vector<uint8_t> &b) { b.resize(8); write32(b, 4, 0); }, { GLES_INVALID_VALUE, 119 } },
    { "1 MiB + 1", [](std::vector<uint8_t> &b) { b.resize(0x100001); write32(b, 4, 0x100001 - 8); },
      { GLES_INVALID_VALUE, 119 } },
    { "N + 8 other than the length", [](std::vector<uint8_t> &b) { write32(b, 4, read32(b, 4) + 1); },
      { GLES_INVALID_VALUE, 119 } },
    { "version 1", [](std::vector<uint8_t> &b) { write32(b, 8, 1); }, { GLES_INVALID_VALUE, 119 } },
    { "another magic", [](std::vector<uint8_t> &b) { b[3] = '2'; }, { GLES_INVALID_VALUE, 119 } },
    { "no fragment block",
      [](std::vector<uint8_t> &b) { memcpy(&b[block_at(b, "FRAG")], "XXXX", 4); },
      { GLES_INVALID_VALUE, 120 } },
    { "a block length that wraps past the end",
      [](std::vector<uint8_t> &b) { write32(b, block_at(b, "VERT") + 4, 0xFFFFFFF8u); },
      { GLES_INVALID_VALUE, 120 } },
    { "a binding count larger than the entries",
      [](std::vector<uint8_t> &b) { write32(b, block_at(b, "BATT") + 8, 3); }, { GLES_INVALID_VALUE, 120 } },
    { "a negative binding count",
      [](std::vector<uint8_t> &b) { write32(b, block_at(b, "BATT") + 8, 0x80000000u); },
      { GLES_INVALID_VALUE, 120 } },
    { "a binding name without NUL",
      [](std::vector<uint8_t> &b) { memset(&b[block_at(b, "BATT") + 20], 'x', 12); }, { GLES_INVALID_VALUE, 120 } },
    { "a binding entry past its block",
      [](std::vector<uint8_t> &b) { write32(b, block_at(b, "BATT") + 16, 0x7FFFFFF0u); },
      { GLES_INVALID_VALUE, 120 } },
    { "a damaged vertex container",
      [](std::vector<uint8_t> &b) { memset(&b[block_at(b, "VERT") + 8], 0x5A, 24); }, no_error },
    { "a truncated vertex container",
      [](std::vector<uint8_t> &b) {
          const size_t at = block_at(b, "VERT");
          const uint32_t length = read32(b, at + 4);
          b.erase(b.begin() + (long)(at + 8 + length / 2), b.begin() + (long)(at + 8 + length));
          // Both lengths are rewritten after the cut so that the block walk still succeeds and
          // only the container is wrong. A length of 96 keeps 48 bytes and records 48. The header
          // comes last because it needs the new b.size().
          write32(b, at + 4, length - length / 2);
          write32(b, 4, (uint32_t)b.size() - 8);
      },
      no_error },
};

TEST_F(program_binary_test, malformed_and_foreign_blobs_are_refused)
{
    const GLuint source = link({ vertex(), fragment() });
    const std::vector<uint8_t> saved = save(source);
    const GLuint current = link({ vertex(), fragment() });
    glUseProgram(current);
    for (const refused_case &c : refused_cases) {
        SCOPED_TRACE(c.what);
        // A new copy per case, so edits do not add up and saved stays intact for the reload.
        std::vector<uint8_t> blob = saved;
        c.edit(blob);
        load(current, blob);
        EXPECT_EQ(take_error(), c.error) << "a failed link only logs";
        EXPECT_EQ(programiv(current, GL_LINK_STATUS), 0);
        EXPECT_EQ(programiv(current, GL_PROGRAM_BINARY_LENGTH), 0);
        /* The program stays in use with its last good link. */
        GLint in_use = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &in_use);
        EXPECT_EQ((GLuint)in_use, current);
        EXPECT_GE(glGetUniformLocation(source, "u_vec"), 0);
        // Drops anything the queries above raised, so the check after the reload concerns the
        // reload alone.
        take_error();
        /* And the good blob still restores it. */
        load(current, saved);
        EXPECT_EQ(programiv(current, GL_LINK_STATUS), 1);
        EXPECT_EQ(take_error(), no_error);
    }
    load(current, {});
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 59 })) << "an empty vector has no data";
    glProgramBinary(current, GL_ZUNO_SHADER_BINARY_QXR, saved.data(), (GLsizei)saved.size());
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 119 }));
    glProgramBinary(current, GL_ZUNO_PROGRAM_BINARY_QXR, saved.data(), -1);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 40 }));
    glProgramBinary(4242, GL_ZUNO_PROGRAM_BINARY_QXR, saved.data(), (GLsizei)saved.size());
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_OPERATION, 4 }));
}

// The result depends on a uniform and on the run-time array length, which comes from the size of
// the bound buffer and not from the shader text.
const char *const DOUBLE = R"(#version 310 es
layout(local_size_x = 4) in;
layout(std430, binding = 0) buffer Data { float v[]; } data;
uniform float scale;
void main()
{
    uint i = gl_GlobalInvocationID.x;
    data.v[i] = data.v[i] * scale + float(data.v.length());
}
)";

TEST_F(program_binary_test, a_restored_compute_program_dispatches_the_same)
{
    const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
    glShaderSource(shader, 1, &DOUBLE, nullptr);
    glCompileShader(shader);
    const GLuint original = link({ shader });
    const std::vector<uint8_t> blob = save(original);
    EXPECT_EQ(tags(blob), (std::vector<std::string>{ "COMP" })) << "no bindings for compute";
    // 24 is the 16-byte header plus the block's tag and length; the length is at offset 20.
    EXPECT_EQ(blob.size(), read32(blob, 20) + 24u);
    const GLuint restored = glCreateProgram();
    {
        /* Restored from a buffer freed before the dispatch: the link keeps
         * copies of the stage containers (the sanitizer build reads freed
         * memory otherwise). */
        std::vector<uint8_t> copy = blob;
        load(restored, copy);
        std::fill(copy.begin(), copy.end(), 0xEE);
    }
    ASSERT_EQ(programiv(restored, GL_LINK_STATUS), 1);

    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    std::vector<std::vector<float>> results;
    for (GLuint program : { original, restored }) {
        glUseProgram(program);
        glUniform1f(glGetUniformLocation(program, "scale"), 3.0f);
        const std::vector<float> input = { 1, 2, 3, 4, 5, 6, 7, 8 };
        GLuint buffer = 0;
        // A fresh buffer per program: the shader updates it in place, so a shared one would feed
        // the first run's results to the second.
        glGenBuffers(1, &buffer);
        // This also sets the general binding of the target, which glBufferData and the map and
        // unmap calls below work on.
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
        glBufferData(GL_SHADER_STORAGE_BUFFER, 32, input.data(), GL_DYNAMIC_READ);
        // Two groups of local size 4 give invocations 0 to 7, one per float in the 32 bytes.
        glDispatchCompute(2, 1, 1);
        glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
        const float *mapped = static_cast<const float *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, 32, GL_MAP_READ_BIT));
        ASSERT_NE(mapped, nullptr);
        results.emplace_back(mapped, mapped + 8);
        glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
        glDeleteBuffers(1, &buffer);
    }
    EXPECT_EQ(take_error(), no_error);
    // v * 3 + 8, where 8 is the array length (32 / 4): 1 gives 11 and 8 gives 32.
    EXPECT_EQ(results[0], (std::vector<float>{ 11, 14, 17, 20, 23, 26, 29, 32 }));
    EXPECT_EQ(results[1], results[0]);
}

} // namespace
