/* Compute dispatches and memory barriers through the gl entry points: the
 * group-count limits and their order, empty dispatches, the compute-stage
 * check, a compute stage without code dropped with an error (nothing sent
 * to the GPU), indirect dispatches, and the barrier bits. */
#include <string.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <functional>
#include <vector>

#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "cutils/math/zuno_cutils_math.h"
#include "compiler/qcf2/zuno_qcf2_object.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "gles_buffer_test_util.h"
#include "tests/zuno_test_faults.h"

namespace {

const uint32_t KQ4 = cmpbe_chunk_VEHW_core_kq4;

class dispatch_test : public gles_context_test {
protected:
    qcf2fx::arena fixtures;

    GLuint stage(GLenum type, cmpbe_chunk_QCF2 *root)
    {
        root->vehw.minor = 0;
        const std::vector<uint8_t> bytes = qcf2fx::write(root);
        const GLuint s = glCreateShader(type);
        glShaderBinary(1, &s, GL_ZUNO_SHADER_BINARY_QXR, bytes.data(), (GLsizei)bytes.size());
        return s;
    }
    GLuint linked(std::initializer_list<GLuint> shaders)
    {
        const GLuint program = glCreateProgram();
        for (GLuint s : shaders)
            glAttachShader(program, s);
        glLinkProgram(program);
        GLint status = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &status);
        char log[1024] = {};
        if (status != 1)
            glGetProgramInfoLog(program, sizeof(log), nullptr, log);
        EXPECT_EQ(status, 1) << log;
        return program;
    }
    GLuint compute_program()
    {
        qcf2fx::compute_desc d;
        d.x = 8;
        d.core = KQ4;
        cmpbe_chunk_QCF2 *root = qcf2fx::compute(fixtures, d);
        /* A binary without code: its stage has no variant a job could run. */
        root->ccom->cmmn.ebin[0].objc.size = 0;
        root->ccom->cmmn.ebin[0].objc.data = nullptr;
        return linked({ stage(GL_COMPUTE_SHADER, root) });
    }
    GLuint graphics_program()
    {
        qcf2fx::vertex_desc v;
        v.varyings = { { "v_color", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4 } };
        v.core = KQ4;
        qcf2fx::fragment_desc f;
        f.varyings = v.varyings;
        f.outputs = { { "o_color", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4, 0, 0, 0 } };
        f.core = KQ4;
        return linked({ stage(GL_VERTEX_SHADER, qcf2fx::vertex(fixtures, v)),
                        stage(GL_FRAGMENT_SHADER, qcf2fx::fragment(fixtures, f)) });
    }
    /* The words a buffer holds from its start, as many as `want` has. */
    void expect_words(GLenum target, GLuint name, const std::vector<uint32_t> &want)
    {
        glBindBuffer(target, name);
        const uint32_t *got = static_cast<const uint32_t *>(
            glMapBufferRange(target, 0, (GLsizeiptr)(want.size() * 4), GL_MAP_READ_BIT));
        ASSERT_NE(got, nullptr) << "buffer " << name;
        EXPECT_EQ(std::vector<uint32_t>(got, got + want.size()), want) << "buffer " << name;
        glUnmapBuffer(target);
    }
    GLuint compiled_compute(const char *source)
    {
        const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        GLint status = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
        EXPECT_EQ(status, 1) << source;
        return shader;
    }
    uint64_t compute_jobs_walked()
    {
        const zuno_sim_job_counts c = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        return c.modelled + c.unmodelled;
    }
    /* The two storage buffers SCALE_AND_MIRROR reads and writes: `input`
     * at binding 0, poison of the same size at binding 1 (bound last). */
    void bind_scale_and_mirror_buffers(GLuint (&buffers)[2], const std::vector<float> &input)
    {
        const GLsizeiptr bytes = (GLsizeiptr)(input.size() * 4);
        glGenBuffers(2, buffers);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
        glBufferData(GL_SHADER_STORAGE_BUFFER, bytes, input.data(), GL_STATIC_DRAW);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[1]);
        const std::vector<float> poison(input.size(), -999.0f);
        glBufferData(GL_SHADER_STORAGE_BUFFER, bytes, poison.data(), GL_DYNAMIC_READ);
    }

    /* One work-group of a compute shader over storage buffer 0 holding
     * `data`: the buffer's words afterwards, the job run by the clause
     * interpreter. */
    std::vector<float> dispatch_over_words(const char *source, const std::vector<float> &data,
                                           const std::function<void(GLuint program)> &set_uniforms = {})
    {
        std::vector<float> words;
        const GLuint shader = compiled_compute(source);
        const GLuint program = linked({ shader });
        glUseProgram(program);
        if (set_uniforms)
            set_uniforms(program);
        const GLsizeiptr bytes = (GLsizeiptr)(data.size() * 4);
        GLuint buffer = 0;
        glGenBuffers(1, &buffer);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
        glBufferData(GL_SHADER_STORAGE_BUFFER, bytes, data.data(), GL_DYNAMIC_READ);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        glDispatchCompute(1, 1, 1);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
        const float *out = static_cast<const float *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, bytes, GL_MAP_READ_BIT));
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        EXPECT_EQ(after.modelled, before.modelled + 1) << "the clause interpreter ran the job: " << why;
        if (out)
            words.assign(out, out + data.size());
        glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
        glDeleteBuffers(1, &buffer);
        glDeleteProgram(program);
        glDeleteShader(shader);
        return words;
    }
};

TEST_F(dispatch_test, dispatch_checks_in_order)
{
    const GLuint compute = compute_program();
    const GLuint graphics = graphics_program();
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    enum current_program { NONE, COMPUTE, GRAPHICS };
    struct row {
        const char *name;
        current_program program;
        GLuint x, y, z;
        gles_test_error expected;
    } rows[] = {
        { "an empty dispatch without a program", NONE, 0, 5, 5, no_error },
        { "an empty dispatch with a compute program", COMPUTE, 5, 0, 5, no_error },
        { "x above the limit without a program", NONE, 65536, 1, 1, err(GLES_INVALID_VALUE, 261) },
        { "y above the limit", COMPUTE, 1, 65536, 1, err(GLES_INVALID_VALUE, 262) },
        { "z above the limit", COMPUTE, 1, 1, 65536, err(GLES_INVALID_VALUE, 263) },
        { "x is reported before y", COMPUTE, 65536, 65536, 1, err(GLES_INVALID_VALUE, 261) },
        { "a limit before an empty count", NONE, 0, 65536, 1, err(GLES_INVALID_VALUE, 262) },
        { "no program", NONE, 1, 1, 1, err(GLES_INVALID_OPERATION, 264) },
        { "a program without compute stage", GRAPHICS, 65535, 1, 1, err(GLES_INVALID_OPERATION, 264) },
        /* The fixture's compute stage has no code: nothing may run. */
        { "a compute stage without code", COMPUTE, 4, 2, 1, err(GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED) },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        glUseProgram(r.program == NONE ? 0 : r.program == COMPUTE ? compute : graphics);
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        const uint64_t walked = compute_jobs_walked();
        glDispatchCompute(r.x, r.y, r.z);
        EXPECT_EQ(take_error(), r.expected);
        glFinish();
        EXPECT_EQ(compute_jobs_walked(), walked) << "no job reached the GPU";
        EXPECT_FALSE(ctx->lost) << "a refused dispatch leaves the context usable";
    }
}

/* A compute stage record in the form the linker will give it: one
 * variant whose shader descriptor (in a GL buffer's memory) names code the
 * simulator does not run, and storage binding 1. */
class stand_in_stage_test : public dispatch_test {
protected:
    link_variant variant = {};
    link_storage_binding_entry storage = { 1, -1, 0, 4 };
    link_stage_record record = {};
    link_stage_record *linked_record = nullptr; /* the instance's own, put back at the end */
    GLuint descriptor_buffer = 0;

    void attach_stage(GLuint program)
    {
        glGenBuffers(1, &descriptor_buffer);
        glBindBuffer(GL_COPY_WRITE_BUFFER, descriptor_buffer);
        glBufferData(GL_COPY_WRITE_BUFFER, 384, nullptr, GL_STATIC_DRAW);
        gles_buffer_instance *b = ctx->buffers.slots[GLES_BUFFER_SLOT_COPY_WRITE];
        ASSERT_NE(b, nullptr);
        const uint64_t base = gles_buffer_gpu_address(b);
        ASSERT_NE(base, 0u);
        const uint64_t code = (base + 128 + 127) & ~127ull; /* all zero: not run */
        uint8_t words[64] = {};
        memcpy(words, &code, sizeof(code));
        glBufferSubData(GL_COPY_WRITE_BUFFER, 0, sizeof(words), words);
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        ASSERT_EQ(gles_buffer_gpu_address(ctx->buffers.slots[GLES_BUFFER_SLOT_COPY_WRITE]), base)
            << "the descriptor stayed where the variant points";
        /* GPU memory is mapped at its GPU address. */
        variant.shader = reinterpret_cast<const uint8_t *>((uintptr_t)base);
        variant.sizes[0] = 4;
        variant.sizes[1] = 10;
        record.variants.count = 1;
        record.variants.variants = &variant;
        record.layout.storage_count = 1;
        record.layout.storage = &storage;
        record.layout.storage_builtin_base = -1;
        record.layout.builtin_base = -1;
        gles_program_link_result *result = ctx->program.current_result;
        ASSERT_NE(result, nullptr);
        ASSERT_NE(result->instance, nullptr);
        linked_record = result->instance->stages[LINK_SLOT_COMPUTE];
        result->instance->stages[LINK_SLOT_COMPUTE] = &record;
        (void)program;
    }
    /* Uses the stand-in compute program with a storage buffer of `size`
     * bytes (from `data` when given) at binding 1. */
    void use_stage_with_storage(GLuint &ssbo, GLsizeiptr size, const void *data)
    {
        const GLuint program = compute_program();
        glUseProgram(program);
        attach_stage(program);
        glGenBuffers(1, &ssbo);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, ssbo);
        glBufferData(GL_SHADER_STORAGE_BUFFER, size, data, GL_DYNAMIC_COPY);
    }
    void TearDown() override
    {
        if (gles_program_link_result *result = ctx->program.current_result)
            if (result->instance)
                if (result->instance->stages[LINK_SLOT_COMPUTE] == &record)
                    result->instance->stages[LINK_SLOT_COMPUTE] = linked_record;
        glUseProgram(0);
        dispatch_test::TearDown();
    }
};

/* The dispatch becomes a compute job on the compute frame; mapping the
 * storage buffer it writes waits for that job, and a barrier submits it. */
TEST_F(stand_in_stage_test, a_dispatch_reaches_the_gpu_before_its_storage_is_read)
{
    /* Its stages are stand-in code: the test reads the jobs' bytes, not what
     * they compute. */
    zuno_test_allow_gpu_faults();
    const GLuint program = compute_program();
    glUseProgram(program);
    attach_stage(program);
    GLuint ssbo = 0;
    glGenBuffers(1, &ssbo);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, ssbo);
    const std::vector<uint32_t> initial(24, 0x5A5A5A5Au);
    glBufferData(GL_SHADER_STORAGE_BUFFER, 96, initial.data(), GL_DYNAMIC_COPY);
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);

    const uint64_t walked = compute_jobs_walked();
    glDispatchCompute(3, 2, 1);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(compute_jobs_walked(), walked) << "the job waits in its frame";
    /* The stand-in code is not run: the job faults, and the map that
     * waited for it reports the failed execution rather than handing out
     * bytes the GPU never wrote. */
    EXPECT_EQ(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, 96, GL_MAP_READ_BIT), nullptr);
    EXPECT_EQ(compute_jobs_walked(), walked + 1) << "reading the storage waited for its writer";
    EXPECT_EQ(take_error(), err(GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED));

    glDispatchCompute(1, 1, 1);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    EXPECT_EQ(take_error(), no_error);
    glFinish();
    EXPECT_EQ(compute_jobs_walked(), walked + 2) << "the barrier submitted the compute frame";
    glDeleteBuffers(1, &ssbo);
    glDeleteBuffers(1, &descriptor_buffer);
}

/* A dispatch the GPU refuses (its code is not run) is a GPU failure: on a
 * context that loses itself on reset, glFinish records GL_CONTEXT_LOST and
 * the context reports itself guilty of the reset, once. */
TEST_F(stand_in_stage_test, a_refused_dispatch_loses_a_robust_context)
{
    /* The job faults on purpose. */
    zuno_test_allow_gpu_faults();
    GLuint ssbo = 0;
    use_stage_with_storage(ssbo, 96, nullptr);
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    ctx->robust_access = 1;
    ctx->lose_context_on_reset = 1;
    EXPECT_EQ(glGetGraphicsResetStatus(), (GLenum)GL_NO_ERROR);
    const uint64_t walked = compute_jobs_walked();
    glDispatchCompute(1, 1, 1);
    EXPECT_EQ(take_error(), no_error);
    glFinish();
    EXPECT_EQ(compute_jobs_walked(), walked + 1);
    EXPECT_EQ(take_error(), err(GLES_CONTEXT_LOST, 307));
    EXPECT_NE(ctx->lost, 0u);
    EXPECT_EQ(glGetGraphicsResetStatus(), (GLenum)GL_GUILTY_CONTEXT_RESET);
    EXPECT_EQ(glGetGraphicsResetStatus(), (GLenum)GL_NO_ERROR);
    /* Once lost, draws and dispatches do nothing. */
    glDispatchCompute(1, 1, 1);
    EXPECT_EQ(take_error(), err(GLES_CONTEXT_LOST, 307));
    EXPECT_EQ(compute_jobs_walked(), walked + 1);
    ctx->robust_access = 0; /* lets the teardown's calls through */
    glDeleteBuffers(1, &ssbo);
    glDeleteBuffers(1, &descriptor_buffer);
}

/* The GPU never writes a buffer the application has mapped. */
TEST_F(stand_in_stage_test, a_mapped_storage_buffer_refuses_the_dispatch)
{
    /* Its stages are stand-in code: the test reads the jobs' bytes, not what
     * they compute. */
    zuno_test_allow_gpu_faults();
    GLuint ssbo = 0;
    use_stage_with_storage(ssbo, 64, nullptr);
    ASSERT_NE(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, 64, GL_MAP_WRITE_BIT), nullptr);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    const uint64_t walked = compute_jobs_walked();
    glDispatchCompute(2, 1, 1);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 141));
    glFinish();
    EXPECT_EQ(compute_jobs_walked(), walked);
    glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    glDispatchCompute(2, 1, 1);
    EXPECT_EQ(take_error(), no_error);
    glFinish();
    EXPECT_EQ(compute_jobs_walked(), walked + 1) << "unmapped, the dispatch goes";
    glDeleteBuffers(1, &ssbo);
    glDeleteBuffers(1, &descriptor_buffer);
}

/* A compute shader compiled from GLSL ES, linked and dispatched through GL:
 * storage buffers in and out, a uniform and shared memory across a
 * barrier. The simulator runs the job's clauses, and the mapped output
 * equals a CPU reference. */
const char *const SCALE_AND_MIRROR = R"(#version 310 es
layout(local_size_x = 8) in;
layout(std430, binding = 0) readonly buffer In { float a[]; } src;
layout(std430, binding = 1) buffer Out { float b[]; } dst;
uniform float scale;
shared float tile[8];
void main()
{
    uint i = gl_LocalInvocationID.x;
    uint g = gl_GlobalInvocationID.x;
    tile[i] = src.a[g] * scale;
    barrier();
    dst.b[g] = tile[i] + tile[7u - i];
}
)";

TEST_F(dispatch_test, a_compiled_compute_shader_computes)
{
    const GLuint shader = compiled_compute(SCALE_AND_MIRROR);
    const GLuint program = linked({ shader });
    glUseProgram(program);
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    /* Both blocks are unsized float arrays: the shader learns their length
     * from the bound range in 4-byte strides. */
    const link_stage_record *record = ctx->program.current_result->instance->stages[LINK_SLOT_COMPUTE];
    ASSERT_EQ(record->layout.storage_count, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(record->layout.storage[i].stride, 4u);
        EXPECT_EQ(record->layout.storage[i].base, 0u);
    }
    const GLint scale = glGetUniformLocation(program, "scale");
    ASSERT_GE(scale, 0);
    glUniform1f(scale, 3.0f);

    constexpr uint32_t groups = 4, n = 8 * groups;
    std::vector<float> input(n), reference(n);
    for (uint32_t k = 0; k < n; ++k)
        input[k] = 0.25f * (float)k - 2.0f;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t base = k & ~7u, i = k & 7u;
        reference[k] = input[k] * 3.0f + input[base + 7u - i] * 3.0f;
    }
    GLuint buffers[2] = {};
    bind_scale_and_mirror_buffers(buffers, input);
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);

    const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    glDispatchCompute(groups, 1, 1);
    EXPECT_EQ(take_error(), no_error);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    const float *mapped = static_cast<const float *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, n * 4, GL_MAP_READ_BIT));
    ASSERT_NE(mapped, nullptr);
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    char why[256] = {};
    zuno_sim_last_clause_message(why, sizeof(why));
    EXPECT_EQ(after.modelled, before.modelled + 1) << "the clause interpreter ran the job: " << why;
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    for (uint32_t k = 0; k < n; ++k)
        EXPECT_EQ(mapped[k], reference[k]) << "invocation " << k;
    glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);

    /* The shader's container opens as an object file (what qcf2tool's
     * objdump reads), its text section the code it ran. */
    gles_program_object *object = gles_program_object_lookup(ctx, shader, GLES_PROGRAM_KIND_SHADER, 0, 0);
    ASSERT_NE(object, nullptr);
    const link_shader *linked_shader = object->shader.linker_shader;
    ASSERT_NE(linked_shader, nullptr);
    ASSERT_NE(linked_shader->binary, nullptr);
    llvm::Expected<std::unique_ptr<llvm::object::ObjectFile>> container = createQCFObjectFile(llvm::MemoryBufferRef(
        llvm::StringRef(static_cast<const char *>(linked_shader->binary), linked_shader->binary_size), "compute"));
    gles_object_release(&object->base);
    ASSERT_TRUE((bool)container) << llvm::toString(container.takeError());
    uint32_t texts = 0;
    for (const llvm::object::SectionRef &section : (*container)->sections())
        if (section.isText()) {
            ++texts;
            EXPECT_GT(section.getSize(), 0u);
        }
    EXPECT_EQ(texts, 1u);
    glDeleteBuffers(2, buffers);
    glDeleteProgram(program);
    glDeleteShader(shader);
}

namespace {

float half_value(uint16_t h)
{
    const uint32_t bits = cmath_half_to_float(&h);
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

bool half_is_nan(uint16_t h) { return (h & 0x7c00u) == 0x7c00u && (h & 0x3ffu) != 0; }

/* The halves of a half's neighbourhood: its distance from `want` in
 * units of the half spacing at `want` (any finite half). */
double half_ulps(uint16_t got, double want)
{
    const double g = half_value(got);
    int e = 0;
    frexp(want == 0.0 ? 1.0 : want, &e);
    const double ulp = ldexp(1.0, std::max(e - 11, -24));
    return fabs(g - want) / ulp;
}

} // namespace

/* determinant, inverse, transpose and matrixCompMult of mat2, mat3 and mat4
 * at highp and mediump run on the GPU, against the host in double: seeded
 * matrices of eighths (exact at either precision) made well conditioned
 * by a dominant diagonal, and one singular matrix whose determinant must
 * come out as (nearly) zero without a fault; its inverse is undefined and
 * not read. transpose and matrixCompMult are exact. */
TEST_F(dispatch_test, matrix_functions_match_the_host)
{
    uint32_t seed = 12345;
    if (const char *env = getenv("ZUNO_TEST_SEED"))
        seed = (uint32_t)strtoul(env, nullptr, 0);
    std::mt19937 random(seed);
    constexpr uint32_t count = 16;
    for (uint32_t n = 2; n <= 4; ++n) {
        for (const char *precision : {"highp", "mediump"}) {
            SCOPED_TRACE(testing::Message() << "mat" << n << ", " << precision << " (ZUNO_TEST_SEED=" << seed << ")");
            const uint32_t nn = n * n, stride = 4 * nn + 1;
            const std::string mat = "mat" + std::to_string(n);
            std::string body = "    uint b = gl_LocalInvocationID.x * " + std::to_string(stride) + "u;\n    " +
                               precision + " " + mat + " m = " + mat + "(";
            for (uint32_t k = 0; k < nn; ++k)
                body += (k ? ", w[b + " : "w[b + ") + std::to_string(k) + "u]";
            body += ");\n    " + std::string(precision) + " float d = determinant(m);\n    " + precision + " " + mat +
                    " v = inverse(m), t = transpose(m), q = matrixCompMult(m, m);\n    w[b + " + std::to_string(nn) +
                    "u] = d;\n";
            const char *results[] = {"v", "t", "q"};
            for (uint32_t r = 0; r < 3; ++r)
                for (uint32_t k = 0; k < nn; ++k)
                    body += "    w[b + " + std::to_string(nn + 1 + r * nn + k) + "u] = " + results[r] + "[" +
                            std::to_string(k / n) + "][" + std::to_string(k % n) + "];\n";
            const std::string source = "#version 310 es\nlayout(local_size_x = " + std::to_string(count) +
                                       ") in;\nlayout(std430, binding = 0) buffer B { highp float w[]; };\n"
                                       "void main()\n{\n" + body + "}\n";
            std::vector<float> data(count * stride, -7.0f);
            for (uint32_t i = 0; i < count; ++i) {
                float *m = &data[i * stride];
                for (uint32_t k = 0; k < nn; ++k)
                    m[k] = (float)((int)(random() % 17) - 8) / 8.0f;
                for (uint32_t c = 0; c < n; ++c)
                    m[c * n + c] += m[c * n + c] < 0 ? -2.0f : 2.0f;
                if (i == count - 1) /* singular: the last column repeats the first */
                    for (uint32_t r = 0; r < n; ++r)
                        m[(n - 1) * n + r] = m[r];
            }
            const std::vector<float> out = dispatch_over_words(source.c_str(), data);
            ASSERT_EQ(out.size(), data.size()) << source;
            const bool high = precision[0] == 'h';
            size_t wrong = 0;
            for (uint32_t i = 0; i < count && wrong < 10; ++i) {
                const float *m = &data[i * stride], *o = &out[i * stride];
                /* The host's determinant and inverse by elimination with
                 * partial pivoting, and the Hadamard bound of |det|. */
                double a[4][8], det = 1, bound = 1;
                for (uint32_t r = 0; r < n; ++r)
                    for (uint32_t c = 0; c < 2 * n; ++c)
                        a[r][c] = c < n ? m[c * n + r] : (c - n == r ? 1.0 : 0.0);
                for (uint32_t c = 0; c < n; ++c) {
                    double norm = 0;
                    for (uint32_t r = 0; r < n; ++r)
                        norm += (double)m[c * n + r] * m[c * n + r];
                    bound *= sqrt(norm);
                }
                for (uint32_t c = 0; c < n && det != 0; ++c) {
                    uint32_t p = c;
                    for (uint32_t r = c + 1; r < n; ++r)
                        if (fabs(a[r][c]) > fabs(a[p][c]))
                            p = r;
                    if (a[p][c] == 0) {
                        det = 0;
                        break;
                    }
                    if (p != c) {
                        std::swap(a[p], a[c]);
                        det = -det;
                    }
                    det *= a[c][c];
                    for (uint32_t r = 0; r < n; ++r)
                        if (r != c) {
                            const double f = a[r][c] / a[c][c];
                            for (uint32_t k = 0; k < 2 * n; ++k)
                                a[r][k] -= f * a[c][k];
                        }
                }
                const bool singular = i == count - 1;
                if (singular)
                    det = 0;
                const double det_tolerance = (high ? 1e-5 : 4e-3) * bound;
                bool ok = std::isfinite(o[nn]) && fabs(o[nn] - det) <= det_tolerance;
                EXPECT_TRUE(ok) << "matrix " << i << ": determinant " << o[nn] << ", expected " << det;
                wrong += !ok;
                for (uint32_t k = 0; k < nn && !singular; ++k) {
                    const uint32_t c = k / n, r = k % n;
                    const double want = a[r][n + c] / a[r][r];
                    const double tolerance = (high ? 1e-5 : 4e-3) * (1 + fabs(want));
                    ok = fabs(o[nn + 1 + k] - want) <= tolerance;
                    EXPECT_TRUE(ok) << "matrix " << i << ": inverse[" << c << "][" << r << "] " << o[nn + 1 + k]
                                    << ", expected " << want;
                    wrong += !ok;
                }
                for (uint32_t k = 0; k < nn; ++k) {
                    const uint32_t c = k / n, r = k % n;
                    ok = o[2 * nn + 1 + k] == m[r * n + c] && o[3 * nn + 1 + k] == m[k] * m[k];
                    EXPECT_TRUE(ok) << "matrix " << i << " [" << c << "][" << r << "]: transpose "
                                    << o[2 * nn + 1 + k] << ", matrixCompMult " << o[3 * nn + 1 + k];
                    wrong += !ok;
                }
            }
        }
    }
}

/* mediump built-ins run on the GPU on both halves of a packed pair and on
 * lone halves (each lane on its own), against the host's reference: signed
 * zeros, halves, infinities, NaN, denormals and values past 2^10 where
 * rounding is the identity. Rounding, fract, isnan, abs, sign, min, max,
 * clamp and step are exact; roots, powers, exponentials and logarithms
 * within the units GLSL allows, sine and cosine within an absolute error
 * on [-pi, pi]; what GLSL leaves undefined is not read. */
TEST_F(dispatch_test, mediump_rounding_and_classes_match_the_host_on_both_halves)
{
    const uint16_t values[] = {
        0x0000, 0x8000, 0x3800, 0xb800, 0x3e00, 0xbe00, 0x4100, 0xc100, 0x3c00, 0xbc00, 0x34cd, 0xb4cd,
        0x3bff, 0xbbff, 0x0001, 0x8001, 0x3a00, 0xba00, 0x4500, 0xc580, 0x5a42, 0xda42, 0x63ff, 0xe3ff,
        0x6400, 0xe400, 0x6401, 0xe401, 0x6bff, 0x7bff, 0xfbff, 0x7c00, 0xfc00, 0x7e00, 0xfe01, 0x3c01,
    };
    constexpr uint32_t n = sizeof(values) / sizeof(values[0]);
    /* Word k holds values[k] in its low half and values[n - 1 - k] in its
     * high one, so every value is in both lanes; the exponents of pow come
     * after them. */
    auto pair = [&](uint32_t k) { return uint32_t(values[k]) | uint32_t(values[n - 1 - k]) << 16; };
    const uint16_t exponents[] = { 0x3800, 0x4000, 0xbc00, 0x4100, 0x0000, 0x3400 };
    /* Each on the pair, and on each lane's own half. */
    const struct {
        const char *name, *pair, *lone; /* of mediump x and y */
    } cases[] = {
        {"floor", "floor(x)", "vec2(floor(x.x), floor(x.y))"},
        {"ceil", "ceil(x)", "vec2(ceil(x.x), ceil(x.y))"},
        {"trunc", "trunc(x)", "vec2(trunc(x.x), trunc(x.y))"},
        {"round", "round(x)", "vec2(round(x.x), round(x.y))"},
        {"roundEven", "roundEven(x)", "vec2(roundEven(x.x), roundEven(x.y))"},
        {"fract", "fract(x)", "vec2(fract(x.x), fract(x.y))"},
        {"isnan", "vec2(isnan(x))", "vec2(float(isnan(x.x)), float(isnan(x.y)))"},
        {"inversesqrt", "inversesqrt(x)", "vec2(inversesqrt(x.x), inversesqrt(x.y))"},
        {"pow", "pow(abs(x), y)", "vec2(pow(abs(x.x), y.x), pow(abs(x.y), y.y))"},
        {"sqrt", "sqrt(x)", "vec2(sqrt(x.x), sqrt(x.y))"},
        {"exp2", "exp2(x)", "vec2(exp2(x.x), exp2(x.y))"},
        {"exp", "exp(x)", "vec2(exp(x.x), exp(x.y))"},
        {"log2", "log2(x)", "vec2(log2(x.x), log2(x.y))"},
        {"log", "log(x)", "vec2(log(x.x), log(x.y))"},
        {"sin", "sin(x)", "vec2(sin(x.x), sin(x.y))"},
        {"cos", "cos(x)", "vec2(cos(x.x), cos(x.y))"},
        {"abs", "abs(x)", "vec2(abs(x.x), abs(x.y))"},
        {"sign", "sign(x)", "vec2(sign(x.x), sign(x.y))"},
        {"min", "min(x, y)", "vec2(min(x.x, y.x), min(x.y, y.y))"},
        {"max", "max(x, y)", "vec2(max(x.x, y.x), max(x.y, y.y))"},
        {"clamp", "clamp(x, -1.0, 1.0)", "vec2(clamp(x.x, -1.0, 1.0), clamp(x.y, -1.0, 1.0))"},
        {"step", "step(y, x)", "vec2(step(y.x, x.x), step(y.y, x.y))"},
        {"length", "vec2(length(x))", "vec2(length(x), length(x.yx))"}, /* of the pair */
    };
    auto reference = [](const char *name, uint16_t hx, uint16_t hy, uint16_t partner) -> double {
        const double x = half_value(hx), y = half_value(hy);
        if (!strcmp(name, "floor"))
            return floor(x);
        if (!strcmp(name, "ceil"))
            return ceil(x);
        if (!strcmp(name, "trunc"))
            return trunc(x);
        if (!strcmp(name, "round"))
            return round(x);
        if (!strcmp(name, "roundEven"))
            return nearbyint(x);
        if (!strcmp(name, "fract"))
            return x - floor(x);
        if (!strcmp(name, "isnan"))
            return std::isnan(x) ? 1.0 : 0.0;
        if (!strcmp(name, "inversesqrt"))
            return 1.0 / sqrt(x);
        if (!strcmp(name, "pow"))
            return pow(fabs(x), y);
        if (!strcmp(name, "sqrt"))
            return sqrt(x);
        if (!strcmp(name, "exp2"))
            return exp2(x);
        if (!strcmp(name, "exp"))
            return exp(x);
        if (!strcmp(name, "log2"))
            return log2(x);
        if (!strcmp(name, "log"))
            return log(x);
        if (!strcmp(name, "sin"))
            return sin(x);
        if (!strcmp(name, "cos"))
            return cos(x);
        if (!strcmp(name, "abs"))
            return fabs(x);
        if (!strcmp(name, "length"))
            return hypot(x, half_value(partner));
        if (!strcmp(name, "sign"))
            return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0;
        if (!strcmp(name, "min"))
            return fmin(x, y);
        if (!strcmp(name, "max"))
            return fmax(x, y);
        if (!strcmp(name, "clamp"))
            return fmin(fmax(x, -1.0), 1.0);
        return x < y ? 0.0 : 1.0; /* step(y, x) */
    };
    /* What GLSL leaves undefined (no value checked) and the accuracy it
     * asks: exact, within a few units of the half spacing, or (the
     * logarithms near 1, sine and cosine) an absolute error. */
    auto undefined = [](const char *name, double x, double y) {
        if (!strcmp(name, "pow"))
            return !std::isfinite(fabs(x)) || (x == 0.0 && y <= 0.0);
        if (!strcmp(name, "sqrt"))
            return x < 0;
        if (!strcmp(name, "log2") || !strcmp(name, "log"))
            return x <= 0;
        if (!strcmp(name, "sin") || !strcmp(name, "cos"))
            return !(fabs(x) <= M_PI);
        if (!strcmp(name, "min") || !strcmp(name, "max") || !strcmp(name, "clamp") || !strcmp(name, "step") ||
            !strcmp(name, "sign") || !strcmp(name, "length"))
            return std::isnan(x) || std::isnan(y);
        return false;
    };
    auto ulps_allowed = [](const char *name, double x) {
        if (!strcmp(name, "inversesqrt") || !strcmp(name, "pow") || !strcmp(name, "sqrt"))
            return 2.0;
        if (!strcmp(name, "exp2") || !strcmp(name, "exp"))
            return 3.0 + 2.0 * fabs(x);
        if (!strcmp(name, "log2") || !strcmp(name, "log") || !strcmp(name, "length"))
            return 3.0;
        return 0.0;
    };
    auto absolute_allowed = [](const char *name, double x) {
        if (!strcmp(name, "sin") || !strcmp(name, "cos"))
            return 0x1p-10;
        if ((!strcmp(name, "log2") || !strcmp(name, "log")) && x >= 0.5 && x <= 2.0)
            return 0x1p-9;
        return 0.0;
    };
    for (const auto &c : cases) {
        for (bool lone : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (lone ? ", each lane on its own" : ", a packed pair"));
            const std::string expr = lone ? c.lone : c.pair;
            const std::string source = "#version 310 es\nlayout(local_size_x = " + std::to_string(n) +
                                       ") in;\nlayout(std430, binding = 0) buffer B { highp uint w[]; };\n"
                                       "void main()\n{\n    uint i = gl_LocalInvocationID.x;\n"
                                       "    mediump vec2 x = unpackHalf2x16(w[i]);\n"
                                       "    mediump vec2 y = unpackHalf2x16(w[i + " +
                                       std::to_string(n) + "u]);\n    w[i] = packHalf2x16(" + expr + ");\n}\n";
            std::vector<float> data(2 * n);
            for (uint32_t k = 0; k < n; ++k) {
                const uint32_t xw = pair(k),
                               yw = exponents[k % 6] | uint32_t(exponents[(k + 1) % 6]) << 16;
                memcpy(&data[k], &xw, 4);
                memcpy(&data[n + k], &yw, 4);
            }
            const std::vector<float> out = dispatch_over_words(source.c_str(), data);
            ASSERT_EQ(out.size(), data.size()) << source;
            for (uint32_t k = 0; k < n; ++k) {
                uint32_t word;
                memcpy(&word, &out[k], 4);
                for (uint32_t lane = 0; lane < 2; ++lane) {
                    const uint16_t hx = lane ? values[n - 1 - k] : values[k];
                    const uint16_t hy = exponents[(k + lane) % 6];
                    const uint16_t got = uint16_t(word >> (16 * lane));
                    const uint16_t partner = lane ? values[k] : values[n - 1 - k];
                    const double want = reference(c.name, hx, hy, partner);
                    const uint16_t want_bits = cmath_float_to_half((float)want);
                    const double x = half_value(hx), y = half_value(hy);
                    if (undefined(c.name, x, y) || (!strcmp(c.name, "length") && half_is_nan(partner)))
                        continue;
                    const double ulps = ulps_allowed(c.name, x), absolute = absolute_allowed(c.name, x);
                    testing::Message where;
                    where << std::hex << "x = 0x" << hx << ", y = 0x" << hy << " (lane " << lane << "): got 0x"
                          << got << " (" << half_value(got) << "), want " << want;
                    if (std::isnan(want))
                        EXPECT_TRUE(half_is_nan(got)) << where;
                    else if (absolute != 0.0)
                        EXPECT_LE(fabs(half_value(got) - want), absolute) << where;
                    else if (ulps == 0.0 || (want_bits & 0x7fffu) == 0x7c00u || want == 0.0)
                        EXPECT_EQ(got, want_bits) << where;
                    else
                        EXPECT_LE(half_ulps(got, want), ulps) << where;
                }
            }
        }
    }
}

/* Local arrays filled only with constants become constant tables: a
 * global table and an initialised local, 20 bytes each (a 16-byte and a
 * 4-byte piece), read at indices known only at run time. */
TEST_F(dispatch_test, constant_arrays_read_at_run_time_indices)
{
    const GLuint shader = compiled_compute(R"(#version 310 es
layout(local_size_x = 4) in;
layout(std430, binding = 0) buffer Out { uint v[]; } o;
const uint table[5] = uint[5](3u, 1u, 4u, 1u, 5u);
void main()
{
    uint t[5] = uint[5](9u, 2u, 6u, 5u, 3u);
    uint i = gl_GlobalInvocationID.x;
    o.v[i] = table[i % 5u] * 10u + t[(i + 1u) % 5u];
}
)");
    const GLuint program = linked({ shader });
    glUseProgram(program);
    constexpr uint32_t n = 12;
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
    const std::vector<uint32_t> poison(n, 0xdeadbeefu);
    glBufferData(GL_SHADER_STORAGE_BUFFER, n * 4, poison.data(), GL_DYNAMIC_READ);
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    glDispatchCompute(n / 4, 1, 1);
    EXPECT_EQ(take_error(), no_error);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    const uint32_t *out = static_cast<const uint32_t *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, n * 4, GL_MAP_READ_BIT));
    ASSERT_NE(out, nullptr);
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    char why[256] = {};
    zuno_sim_last_clause_message(why, sizeof(why));
    EXPECT_EQ(after.modelled, before.modelled + 1) << "the clause interpreter ran the job: " << why;
    const uint32_t table[5] = { 3, 1, 4, 1, 5 }, t[5] = { 9, 2, 6, 5, 3 };
    for (uint32_t i = 0; i < n; ++i)
        EXPECT_EQ(out[i], table[i % 5] * 10 + t[(i + 1) % 5]) << "invocation " << i;
    glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    glDeleteBuffers(1, &buffer);
    glDeleteProgram(program);
    glDeleteShader(shader);
}

/* Stores base + i at word i of storage buffer 0. */
const char *const BASE_PLUS_INDEX = R"(#version 310 es
layout(local_size_x = 4) in;
layout(std430, binding = 0) buffer Out { uint v[]; } o;
uniform uint base;
void main()
{
    o.v[gl_GlobalInvocationID.x] = base + gl_GlobalInvocationID.x;
}
)";

/* A second context of the share group copies a storage buffer a dispatch
 * wrote once the dispatch is complete to it, and the first context's next
 * dispatch leaves the copy alone. Each context tracks its own work on the
 * shared buffer: only the fences order the two, a context without a draw
 * framebuffer included. */
TEST_F(dispatch_test, a_second_context_copies_what_a_dispatch_wrote_after_its_fence)
{
    const GLuint shader = compiled_compute(BASE_PLUS_INDEX);
    const GLuint program = linked({ shader });
    glUseProgram(program);
    expect_storage_handed_over(16, [&](uint32_t base) {
        glUniform1ui(glGetUniformLocation(program, "base"), base);
        glDispatchCompute(4, 1, 1);
    });
    glDeleteProgram(program);
    glDeleteShader(shader);
}

/* A context's first dispatch after a server-side wait waits too: the first
 * context copies a buffer its held dispatch writes, the second waits for
 * the first's fence and then overwrites the buffer with its first
 * dispatch, which must leave the copy alone. */
TEST_F(dispatch_test, a_first_dispatch_after_glWaitSync_waits_for_the_fence)
{
    const GLuint shader = compiled_compute(BASE_PLUS_INDEX);
    const GLuint program = linked({ shader });
    constexpr uint32_t n = 16;
    const std::vector<uint32_t> poison(n, 0xdeadbeefu);
    std::vector<uint32_t> first(n), second(n);
    for (uint32_t i = 0; i < n; ++i) {
        first[i] = 100u + i;
        second[i] = 200u + i;
    }
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    glUseProgram(program);
    GLuint buffers[2] = {};
    glGenBuffers(2, buffers);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, n * 4, poison.data(), GL_DYNAMIC_COPY);
    glBindBuffer(GL_COPY_WRITE_BUFFER, buffers[1]);
    glBufferData(GL_COPY_WRITE_BUFFER, n * 4, nullptr, GL_STATIC_READ);
    glUniform1ui(glGetUniformLocation(program, "base"), 100u);
    glDispatchCompute(n / 4, 1, 1);
    glBindBuffer(GL_COPY_READ_BUFFER, buffers[0]);
    glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, n * 4);
    GLsync copied = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();
    ASSERT_EQ(take_error(), no_error);

    gles_context *other = create(3, 2, ctx);
    ASSERT_NE(other, nullptr);
    gles_test_set_current_context(other);
    glWaitSync(copied, 0, GL_TIMEOUT_IGNORED);
    glUseProgram(program);
    glUniform1ui(glGetUniformLocation(program, "base"), 200u);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
    glDispatchCompute(n / 4, 1, 1);
    GLsync written = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();
    EXPECT_EQ(gles_test_recorded(*other), no_error);
    release_held_jobs_after_a_while();

    gles_test_set_current_context(ctx);
    EXPECT_NE(glClientWaitSync(written, 0, 5000000000ull), (GLenum)GL_WAIT_FAILED);
    expect_words(GL_COPY_WRITE_BUFFER, buffers[1], first);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    expect_words(GL_SHADER_STORAGE_BUFFER, buffers[0], second);
    EXPECT_EQ(take_error(), no_error);
    glDeleteSync(copied);
    glDeleteSync(written);
    gles_context_delete(other);
    glDeleteBuffers(2, buffers);
    glDeleteProgram(program);
    glDeleteShader(shader);
}

/* Row-major matrices in a storage block are read and written a row apart
 * per component, and atomics on swizzled vector lanes reach the lanes
 * the swizzle names (constant and run-time indices, a one-lane swizzle). */
TEST_F(dispatch_test, row_major_columns_and_swizzled_lanes_reach_their_bytes)
{
    /* Words: m rows at 0, w rows at 12, col at 24, e at 36, counts at 40. */
    constexpr uint32_t words = 44;
    std::vector<float> data(words, -999.0f);
    auto element = [](uint32_t c, uint32_t r) { return 10.0f * (float)c + (float)r + 1.0f; };
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t c = 0; c < 3; ++c)
            data[4 * r + c] = element(c, r);
    for (uint32_t k = 40; k < 44; ++k)
        data[k] = 0.0f; /* the integer zeros of counts */
    const std::vector<float> out = dispatch_over_words(R"(#version 310 es
layout(local_size_x = 4) in;
layout(std430, binding = 0) buffer B {
    layout(row_major) mat3 m;
    layout(row_major) mat3 w;
    vec3 col[3];
    float e[4];
    ivec4 counts;
};
void main()
{
    uint i = gl_LocalInvocationID.x;
    if (i < 3u) {
        col[i] = m[i];
        w[i] = m[i] * 2.0;
        e[i] = m[i][(i + 1u) % 3u];
    }
    atomicAdd(counts.wzyx[i], int(i) + 1);
    if (i == 0u)
        atomicAdd(counts.wzyx[2], 10);
    if (i == 1u)
        atomicAdd(counts.y, 100);
}
)", data);
    ASSERT_EQ(out.size(), (size_t)words);
    std::vector<float> want = data;
    for (uint32_t i = 0; i < 3; ++i) {
        for (uint32_t r = 0; r < 3; ++r) {
            want[24 + 4 * i + r] = element(i, r);
            want[12 + 4 * r + i] = 2.0f * element(i, r);
        }
        want[36 + i] = element(i, (i + 1) % 3);
    }
    for (uint32_t k = 0; k < 40; ++k)
        EXPECT_EQ(out[k], want[k]) << "word " << k;
    int32_t counts[4];
    memcpy(counts, out.data() + 40, sizeof(counts));
    EXPECT_EQ(counts[0], 4);
    EXPECT_EQ(counts[1], 3 + 10 + 100);
    EXPECT_EQ(counts[2], 2);
    EXPECT_EQ(counts[3], 1);
}

/* A compare-exchange's result compared with its expected value, the flag
 * kept across a branch: one exchange that succeeds and one that fails
 * take their own arms, and four invocations claiming slots in a retry
 * loop each get a different one. Each row writes the comparison its own
 * way: as a boolean kept past another branch and a storage counter, or
 * as the condition of an `if` whose arms read the returned value and a
 * shared counter. */
TEST_F(dispatch_test, compare_exchange_results_steer_branches)
{
    const char *const sources[] = {
        R"(#version 310 es
layout(local_size_x = 4) in;
layout(std430, binding = 0) buffer B { uint a; uint b; uint ea; uint eb; uint ra; uint rb; uint used; uint pad; uint slot[4]; } s;
void main()
{
    uint i = gl_LocalInvocationID.x;
    if (i == 0u) {
        uint ea = s.ea, eb = s.eb;
        bool wa = atomicCompSwap(s.a, ea, 70u) == ea;
        bool lb = atomicCompSwap(s.b, eb, 80u) != eb;
        if (s.pad == 3u)
            s.pad = 4u;
        s.ra = wa ? 1u : 2u;
        if (lb)
            s.rb = 2u;
        else
            s.rb = 1u;
    }
    uint at = 0u;
    for (uint tries = 0u; tries < 64u; ++tries) {
        uint used = atomicAdd(s.used, 0u);
        if (atomicCompSwap(s.used, used, used + 1u) == used) {
            at = used;
            break;
        }
    }
    s.slot[i] = at;
}
)",
        R"(#version 310 es
layout(local_size_x = 4) in;
layout(std430, binding = 0) buffer B { uint a; uint b; uint ea; uint eb; uint ra; uint rb; uint used; uint pad; uint slot[4]; } s;
shared uint used;
void main()
{
    uint i = gl_LocalInvocationID.x;
    if (i == 0u) {
        used = s.used;
        uint e = s.ea;
        uint got = atomicCompSwap(s.a, e, 70u);
        if (got == e)
            s.ra = got - 4u;
        else
            s.ra = 9u;
        e = s.eb;
        if (atomicCompSwap(s.b, e, 80u) == e)
            s.rb = 1u;
        else
            s.rb = got - 3u;
    }
    barrier();
    uint at = 0u;
    for (uint tries = 0u; tries < 64u; ++tries) {
        uint e = used;
        if (atomicCompSwap(used, e, e + 1u) == e) {
            at = e;
            break;
        }
    }
    s.slot[i] = at;
    barrier();
    if (i == 0u)
        s.used = used;
}
)",
    };
    for (const char *source : sources) {
        SCOPED_TRACE(source);
        /* Words: a, b, their expected values, their arms, the counter, slots. */
        const uint32_t in[12] = { 5, 6, 5, 9, 0, 0, 100, 0, 0, 0, 0, 0 };
        std::vector<float> data(12);
        memcpy(data.data(), in, sizeof(in));
        const std::vector<float> out = dispatch_over_words(source, data);
        ASSERT_EQ(out.size(), (size_t)12);
        uint32_t got[12];
        memcpy(got, out.data(), sizeof(got));
        EXPECT_EQ(got[0], 70u) << "the matching exchange wrote";
        EXPECT_EQ(got[1], 6u) << "the failing exchange left its word";
        EXPECT_EQ(got[4], 1u) << "the success arm";
        EXPECT_EQ(got[5], 2u) << "the failure arm";
        EXPECT_EQ(got[6], 104u);
        std::vector<uint32_t> slots(got + 8, got + 12);
        std::sort(slots.begin(), slots.end());
        EXPECT_EQ(slots, (std::vector<uint32_t>{ 100, 101, 102, 103 }));
    }
}

/* Sixty-four invocations on one word: each draws a ticket from a storage
 * word and from a shared word by retry loops testing the returned value
 * ("!= c"), and a lock-free maximum gathers signed values. The tickets are
 * the counters' values in some order, the counters end one step per
 * invocation further on, and the maximum is the largest value. */
TEST_F(dispatch_test, compare_exchange_loops_under_contention_lose_no_update)
{
    enum { invocations = 64, tickets = 4, shared_tickets = tickets + invocations, values = shared_tickets + invocations };
    std::vector<uint32_t> in(values + invocations, 0xDEADBEEFu);
    in[0] = 0xFFFFFFF0u;                   /* the storage counter, wrapping */
    in[1] = uint32_t(INT32_MIN);           /* the maximum */
    const int32_t spread[] = { -9, 40, -2000000000, 1234567, 0, -1, 2000000000, 77 };
    for (uint32_t i = 0; i < invocations; ++i)
        in[values + i] = uint32_t(spread[i % 8] - int32_t(i));
    std::vector<float> data(in.size());
    memcpy(data.data(), in.data(), in.size() * 4);
    const std::vector<float> out = dispatch_over_words(R"(#version 310 es
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer B { uint n; int m; uint shared_end; uint pad; uint ticket[64]; uint lticket[64]; int value[64]; } s;
shared uint count;
void main()
{
    uint i = gl_LocalInvocationIndex;
    if (i == 0u)
        count = 11u;
    barrier();
    uint c = s.n, t;
    while ((t = atomicCompSwap(s.n, c, c + 1u)) != c)
        c = t;
    s.ticket[i] = c;
    uint d = count, u;
    while ((u = atomicCompSwap(count, d, d + 2u)) != d)
        d = u;
    s.lticket[i] = d;
    int v = s.value[i], seen = s.m;
    while (seen < v) {
        int got = atomicCompSwap(s.m, seen, v);
        seen = got == seen ? v : got;
    }
    barrier();
    if (i == 0u)
        s.shared_end = count;
}
)", data);
    ASSERT_EQ(out.size(), in.size());
    std::vector<uint32_t> got(in.size());
    memcpy(got.data(), out.data(), got.size() * 4);
    EXPECT_EQ(got[0], 0xFFFFFFF0u + invocations) << "the storage counter";
    EXPECT_EQ(got[2], 11u + 2u * invocations) << "the shared counter";
    int32_t largest = INT32_MIN;
    std::vector<uint32_t> want, want_shared;
    for (uint32_t i = 0; i < invocations; ++i) {
        largest = std::max(largest, int32_t(in[values + i]));
        want.push_back(0xFFFFFFF0u + i);
        want_shared.push_back(11u + 2u * i);
    }
    EXPECT_EQ(int32_t(got[1]), largest) << "the maximum";
    std::sort(want.begin(), want.end());
    std::vector<uint32_t> drawn(got.begin() + tickets, got.begin() + shared_tickets);
    std::vector<uint32_t> drawn_shared(got.begin() + shared_tickets, got.begin() + values);
    std::sort(drawn.begin(), drawn.end());
    std::sort(drawn_shared.begin(), drawn_shared.end());
    EXPECT_EQ(drawn, want) << "storage tickets";
    EXPECT_EQ(drawn_shared, want_shared) << "shared tickets";
}

/* Structures over 16 bytes copied whole between locals, parameters and
 * out parameters keep every member. */
TEST_F(dispatch_test, large_structures_copy_whole)
{
    std::vector<float> data(16, -999.0f);
    for (uint32_t k = 0; k < 5; ++k)
        data[k] = 1.5f + (float)k;
    const std::vector<float> out = dispatch_over_words(R"(#version 310 es
layout(local_size_x = 1) in;
struct S { vec4 a; float b; };
layout(std430, binding = 0) buffer B { float in_[5]; float pad[3]; vec4 oa; float ob; float oc; };
void twice(in S s, out S t) { t = s; t.a *= 2.0; }
S pick(S x) { return x; }
void main()
{
    S s = S(vec4(in_[0], in_[1], in_[2], in_[3]), in_[4]);
    S copy = s;
    S doubled;
    twice(copy, doubled);
    S back = pick(doubled);
    copy.b = 0.0;
    oa = back.a;
    ob = back.b;
    oc = s.b + copy.b;
}
)", data);
    ASSERT_EQ(out.size(), (size_t)16);
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(out[8 + k], 2.0f * data[k]) << "lane " << k;
    EXPECT_EQ(out[12], data[4]);
    EXPECT_EQ(out[13], data[4]);
    EXPECT_EQ(out[14], -999.0f);
}

/* A structure with mediump members is laid out at its members' 16-bit
 * sizes in a local array and in the default uniform block: elements at a
 * run-time index, nested members, a copy of an element, constant
 * elements and the uniform's members all reach the bytes the storage (or
 * the uniform's record, which the upload follows) gives them. */
TEST_F(dispatch_test, mediump_structures_keep_their_layout_in_every_access)
{
    std::vector<float> data(14, -999.0f);
    data[0] = 1.0f;
    data[1] = 3.0f;
    const std::vector<float> out = dispatch_over_words(R"(#version 310 es
layout(local_size_x = 1) in;
struct I { mediump vec2 p; };
struct S { mediump vec3 a; highp float b; I i; };
uniform S u;
layout(std430, binding = 0) buffer B { float k[2]; float pad[2]; float o[10]; };
void main()
{
    S arr[4];
    for (int n = 0; n < 4; ++n)
        arr[n] = S(vec3(float(n)), float(n) + 0.5, I(vec2(float(n) * 2.0, 1.0)));
    arr[int(k[0])].b = 10.0;
    arr[int(k[1])].i.p.y = 7.0;
    S c = arr[int(k[0])];
    o[0] = c.b;
    o[1] = c.a.z;
    o[2] = arr[2].a.y;
    o[3] = arr[int(k[1])].i.p.y;
    o[4] = arr[3].b;
    o[5] = arr[int(k[1])].i.p.x;
    o[6] = c.i.p.x;
    o[7] = arr[0].i.p.y;
    o[8] = u.b;
    o[9] = u.a.z + u.i.p.y;
}
)", data, [](GLuint program) {
        glUniform3f(glGetUniformLocation(program, "u.a"), 1.0f, 2.0f, 3.0f);
        glUniform1f(glGetUniformLocation(program, "u.b"), 40.5f);
        glUniform2f(glGetUniformLocation(program, "u.i.p"), 5.0f, 6.0f);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    });
    ASSERT_EQ(out.size(), (size_t)14);
    const float want[10] = {10.0f, 1.0f, 2.0f, 7.0f, 3.5f, 6.0f, 2.0f, 1.0f, 40.5f, 9.0f};
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(out[4 + i], want[i]) << "o[" << i << "]";
}

/* Compound assignments and increments read and write back storage
 * buffer elements in place: elements of a sized and a run-time sized
 * array, structure members and vector lanes (constant and run-time
 * lane indices), the value of a prefix and a postfix increment; elements
 * of a local and a shared array alike. */
TEST_F(dispatch_test, compound_assignments_update_storage_buffer_elements)
{
    /* Words: sized at 0, p[4] (ivec4 v, uint n; 8 words each) at 8,
     * words[] at 40. */
    constexpr uint32_t sized = 0, structs = 8, tail = 40, total = tail + 36;
    std::vector<uint32_t> data(total);
    for (uint32_t k = 0; k < total; ++k)
        data[k] = 100u + 7u * k;
    std::vector<float> as_floats(total);
    memcpy(as_floats.data(), data.data(), total * 4);
    const std::vector<float> got_floats = dispatch_over_words(R"(#version 310 es
layout(local_size_x = 4) in;
struct P { ivec4 v; uint n; };
layout(std430, binding = 0) buffer B { uint sized[8]; P p[4]; uint words[]; } buf;
shared uint common_[4];
void main()
{
    uint i = gl_LocalInvocationID.x;
    buf.words[i] += 1u;
    buf.words[4u + i] -= i;
    buf.words[8u + i] *= 3u;
    buf.words[12u + i] |= 0x10000u;
    buf.words[16u + i]++;
    --buf.words[20u + i];
    uint before = buf.words[24u + i]++;
    uint after = ++buf.sized[i];
    buf.sized[4u + i] = before * 2u + after;
    buf.p[i].n -= 5u;
    buf.p[i].v.y += int(i);
    buf.p[i].v.zx *= ivec2(2, 3);
    buf.p[i].v[(i + 1u) % 4u] -= 1000;
    buf.p[i].v.w++;
    uint l[4] = uint[4](1u, 2u, 3u, 4u);
    l[i] *= 5u;
    l[(i + 1u) % 4u] += i;
    buf.words[28u + i] = l[i] * 100u + l[(i + 1u) % 4u];
    common_[i] = buf.words[32u + i];
    barrier();
    common_[(i + 1u) % 4u] -= 3u;
    barrier();
    buf.words[32u + i] = common_[i];
}
)", as_floats);
    ASSERT_EQ(got_floats.size(), (size_t)total);
    std::vector<uint32_t> got(total);
    memcpy(got.data(), got_floats.data(), total * 4);
    std::vector<uint32_t> want = data;
    for (uint32_t i = 0; i < 4; ++i) {
        want[tail + i] += 1;
        want[tail + 4 + i] -= i;
        want[tail + 8 + i] *= 3;
        want[tail + 12 + i] |= 0x10000;
        want[tail + 16 + i] += 1;
        want[tail + 20 + i] -= 1;
        const uint32_t before = want[tail + 24 + i]++;
        const uint32_t after = ++want[sized + i];
        want[sized + 4 + i] = before * 2 + after;
        uint32_t *v = &want[structs + 8 * i];
        v[4] -= 5;
        v[1] += i;
        v[2] *= 2;
        v[0] *= 3;
        v[(i + 1) % 4] -= 1000;
        v[3] += 1;
        uint32_t l[4] = { 1, 2, 3, 4 };
        l[i] *= 5;
        l[(i + 1) % 4] += i;
        want[tail + 28 + i] = l[i] * 100 + l[(i + 1) % 4];
        want[tail + 32 + i] -= 3;
    }
    for (uint32_t k = 0; k < total; ++k)
        EXPECT_EQ(got[k], want[k]) << "word " << k;
}

/* Arrays in a storage block compare element by element, on their own and
 * as structure members: equal arrays and arrays that differ only in their
 * last element. */
TEST_F(dispatch_test, storage_block_arrays_compare_every_element)
{
    /* Words: s at 0, t at 4, u at 8, p[3] (two words each) at 12, out at 18. */
    const uint32_t in[18] = { 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 5, 7, 8, 7, 9, 7, 8 };
    std::vector<float> data(26, -999.0f);
    memcpy(data.data(), in, sizeof(in));
    const std::vector<float> got_floats = dispatch_over_words(R"(#version 310 es
layout(local_size_x = 1) in;
struct P { uint a[2]; };
layout(std430, binding = 0) buffer B { uint s[4]; uint t[4]; uint u[4]; P p[3]; uint o[]; } buf;
void main()
{
    buf.o[0] = buf.s == buf.t ? 1u : 0u;
    buf.o[1] = buf.s != buf.t ? 1u : 0u;
    buf.o[2] = buf.s == buf.u ? 1u : 0u;
    buf.o[3] = buf.s != buf.u ? 1u : 0u;
    buf.o[4] = buf.p[0] == buf.p[2] ? 1u : 0u;
    buf.o[5] = buf.p[0] != buf.p[1] ? 1u : 0u;
    buf.o[6] = buf.p[0].a == buf.p[1].a ? 1u : 0u;
    buf.o[7] = buf.p[0].a != buf.p[2].a ? 1u : 0u;
}
)", data);
    ASSERT_EQ(got_floats.size(), data.size());
    uint32_t got[8];
    memcpy(got, got_floats.data() + 18, sizeof(got));
    const uint32_t want[8] = { 1, 0, 0, 1, 1, 1, 0, 0 };
    for (uint32_t k = 0; k < 8; ++k)
        EXPECT_EQ(got[k], want[k]) << "comparison " << k;
}

/* Each element of an array of blocks reads and writes the buffer bound to
 * its own binding (the array's binding plus its index): uniform blocks at
 * constant and run-time indices (kept inside the array), storage blocks
 * written, updated and measured per element. */
TEST_F(dispatch_test, elements_of_block_arrays_reach_their_own_buffers)
{
    const GLuint shader = compiled_compute(R"(#version 320 es
layout(local_size_x = 1) in;
layout(std140, binding = 1) uniform U { uvec4 a; uint k; } u[3];
layout(std430, binding = 2) buffer S { uint n; uint v[]; } s[2];
layout(std430, binding = 0) buffer Out { uint o[8]; uint pick; };
void main()
{
    o[0] = u[0].a.x;
    o[1] = u[1].a.y;
    o[2] = u[2].k;
    o[3] = u[pick].a.w;
    o[4] = u[pick + 7u].k;
    s[1].v[2] = s[0].n + uint(s[1].v.length());
    s[0].v[s[1].n] += 3u;
    o[5] = uint(s[0].v.length());
}
)");
    const GLuint program = linked({ shader });
    glUseProgram(program);
    GLuint names[6] = {};
    glGenBuffers(6, names);
    const uint32_t out[9] = { 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, names[0]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof(out), out, GL_DYNAMIC_READ);
    for (uint32_t b = 0; b < 3; ++b) {
        const uint32_t block[8] = { 10 * b + 1, 10 * b + 2, 10 * b + 3, 10 * b + 4, 100 + b, 0, 0, 0 };
        glBindBufferBase(GL_UNIFORM_BUFFER, 1 + b, names[1 + b]);
        glBufferData(GL_UNIFORM_BUFFER, sizeof(block), block, GL_STATIC_DRAW);
    }
    /* s[0]: n = 7, v[0..5]; s[1]: n = 1, v[0..2]. */
    const uint32_t first[7] = { 7, 0, 0, 0, 0, 0, 0 }, second[4] = { 1, 0, 0, 0 };
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, names[4]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof(first), first, GL_DYNAMIC_READ);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, names[5]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof(second), second, GL_DYNAMIC_READ);
    ASSERT_EQ(take_error(), no_error);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    glDispatchCompute(1, 1, 1);
    EXPECT_EQ(take_error(), no_error);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    const struct {
        GLuint name;
        std::vector<uint32_t> want;
    } buffers[] = {
        { names[0], { 1, 12, 102, 14, 102, 6, 0, 0, 1 } },
        { names[4], { 7, 0, 3, 0, 0, 0, 0 } },
        { names[5], { 1, 0, 0, 10 } },
    };
    for (const auto &b : buffers)
        expect_words(GL_SHADER_STORAGE_BUFFER, b.name, b.want);
    /* The dispatch, and the pilot job that reads the uniforms first. */
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    EXPECT_EQ(after.modelled, before.modelled + 2);
    glDeleteBuffers(6, names);
    glDeleteProgram(program);
    glDeleteShader(shader);
}

/* length() of a run-time sized array counts the elements that fit in the
 * bound range after the block's fixed part, for two strides. */
const char *const ARRAY_LENGTHS = R"(#version 310 es
layout(local_size_x = 1) in;
layout(std430, binding = 0) readonly buffer A { uint head; uint a[]; } x;
layout(std430, binding = 1) readonly buffer B { vec4 h; vec4 v[]; } y;
layout(std430, binding = 2) buffer Out { int len[2]; } dst;
void main()
{
    dst.len[0] = x.a.length();
    dst.len[1] = y.v.length();
}
)";

TEST_F(dispatch_test, length_of_a_runtime_sized_array_counts_its_elements)
{
    const GLuint shader = compiled_compute(ARRAY_LENGTHS);
    const GLuint program = linked({ shader });
    glUseProgram(program);
    GLuint buffers[3] = {};
    glGenBuffers(3, buffers);
    const std::vector<uint8_t> zeros(256, 0);
    for (GLuint b : buffers) {
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, b);
        glBufferData(GL_SHADER_STORAGE_BUFFER, (GLsizeiptr)zeros.size(), zeros.data(), GL_DYNAMIC_READ);
    }
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    struct length_case {
        GLsizeiptr a_size, b_size;
        int32_t a_length, b_length;
    };
    static const length_case cases[] = {
        { 4 + 4 * 5, 16 + 16 * 3, 5, 3 },
        { 4 + 4 * 5 + 3, 16 + 16 * 3 + 15, 5, 3 }, /* a partial element does not count */
        { 4 + 4, 32, 1, 1 },
        { 4, 16, 0, 0 },
        { 256, 256, 63, 15 },
    };
    for (const length_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a_size << " " << c.b_size);
        glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 0, buffers[0], 0, c.a_size);
        glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 1, buffers[1], 0, c.b_size);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, buffers[2]);
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        glDispatchCompute(1, 1, 1);
        EXPECT_EQ(take_error(), no_error);
        glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
        const int32_t *mapped =
            static_cast<const int32_t *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, 8, GL_MAP_READ_BIT));
        ASSERT_NE(mapped, nullptr);
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        EXPECT_EQ(after.modelled, before.modelled + 1);
        EXPECT_EQ(mapped[0], c.a_length);
        EXPECT_EQ(mapped[1], c.b_length);
        glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    }
    glDeleteBuffers(3, buffers);
    glDeleteProgram(program);
    glDeleteShader(shader);
}

/* A second dispatch reads what changed since the first: another output
 * buffer at the binding (its address reaches the shader through the push
 * words) and a new uniform value. */
TEST_F(dispatch_test, a_later_dispatch_sees_new_bindings_and_values)
{
    const GLuint shader = compiled_compute(SCALE_AND_MIRROR);
    const GLuint program = linked({ shader });
    glUseProgram(program);
    const GLint scale = glGetUniformLocation(program, "scale");
    constexpr uint32_t n = 8;
    const std::vector<float> input = { 1, 2, 3, 4, 5, 6, 7, 8 };
    GLuint buffers[4] = {};
    glGenBuffers(4, buffers);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, n * 4, input.data(), GL_STATIC_DRAW);
    for (uint32_t b = 1; b < 4; ++b) {
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[b]);
        glBufferData(GL_SHADER_STORAGE_BUFFER, n * 4, nullptr, GL_DYNAMIC_READ);
    }
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    /* The second dispatch changes only the binding, the third the value. */
    const float scales[3] = { 1.0f, 1.0f, 10.0f };
    for (uint32_t b = 1; b < 4; ++b) {
        glUniform1f(scale, scales[b - 1]);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[b]);
        glDispatchCompute(1, 1, 1);
        EXPECT_EQ(take_error(), no_error);
    }
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    for (uint32_t b = 1; b < 4; ++b) {
        SCOPED_TRACE(b);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[b]);
        const float *out = static_cast<const float *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, n * 4, GL_MAP_READ_BIT));
        ASSERT_NE(out, nullptr);
        for (uint32_t k = 0; k < n; ++k)
            EXPECT_EQ(out[k], 9.0f * scales[b - 1]) << k;
        glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    }
    glDeleteBuffers(4, buffers);
    glUseProgram(0);
    glDeleteProgram(program);
    glDeleteShader(shader);
}

/* Storage-block members as the resource queries name them: after the
 * block when it has an instance name, bare when it has none. */
TEST_F(dispatch_test, storage_block_members_take_their_block_name)
{
    const char *const source = R"(#version 310 es
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Named { float b[]; } instance;
layout(std430, binding = 1) buffer Anonymous { uint c; };
void main() { instance.b[c] = 1.0; }
)";
    const GLuint shader = compiled_compute(source);
    const GLuint program = linked({ shader });
    glUseProgram(program);
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    const link_program *linked_program = ctx->program.current_result->instance->program;
    const link_resource_table *blocks = link_summary_table(linked_program->summary, LINK_TABLE_STORAGE_BLOCKS);
    ASSERT_NE(blocks, nullptr);
    std::vector<std::string> names;
    for (uint64_t i = 0;; ++i) {
        char text[64] = {};
        uint32_t offset = 0;
        if (!link_symbols_name_of_index(blocks->symbols, blocks->symbol_count, LINK_TABLE_MEMBERS, i, text,
                                        sizeof(text), &offset))
            break;
        names.push_back(text);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ "Named.b[0]", "c" }));
    glUseProgram(0);
    glDeleteProgram(program);
    glDeleteShader(shader);
}

/* An indirect dispatch runs the groups its command holds, read from GPU
 * memory after the GPU wrote it; a bad command or binding dispatches
 * nothing. Each group writes its number + 1 at its number, x + 4 y. */
TEST_F(dispatch_test, an_indirect_dispatch_runs_the_groups_its_command_holds)
{
    const GLuint shader = compiled_compute(R"(#version 310 es
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Out { uint v[]; } dst;
void main()
{
    uint i = gl_WorkGroupID.x + 4u * gl_WorkGroupID.y;
    dst.v[i] = i + 1u;
}
)");
    /* Writes the command {3, 2, 1} at word 4 of its buffer on the GPU. */
    const GLuint writer_shader = compiled_compute(R"(#version 310 es
layout(local_size_x = 1) in;
layout(std430, binding = 1) buffer Command { uint w[]; } command;
void main()
{
    command.w[4] = 3u;
    command.w[5] = 2u;
    command.w[6] = 1u;
}
)");
    const GLuint program = linked({ shader }), writer = linked({ writer_shader });
    GLuint buffers[2] = {};
    glGenBuffers(2, buffers);
    const GLuint out = buffers[0], commands = buffers[1];
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, out);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);

    enum setup { WORDS, FROM_GPU, UNBOUND, MAPPED, NO_PROGRAM };
    struct row {
        const char *name;
        setup how;
        std::vector<uint32_t> words; /* from offset 0 */
        GLintptr offset;
        gles_test_error expected;
        uint32_t x, y; /* the groups that ran */
    } rows[] = {
        { "three by two", WORDS, { 0, 0, 3, 2, 1 }, 8, no_error, 3, 2 },
        { "a command the GPU wrote", FROM_GPU, std::vector<uint32_t>(8, 0), 16, no_error, 3, 2 },
        { "an empty count", WORDS, { 2, 0, 1 }, 0, no_error, 0, 0 },
        { "a count above the limit", WORDS, { 65536, 1, 1 }, 0, no_error, 0, 0 },
        { "an unaligned offset", WORDS, { 1, 1, 1, 1 }, 2, err(GLES_INVALID_VALUE, 208), 0, 0 },
        { "a negative offset", WORDS, { 1, 1, 1 }, -4, err(GLES_INVALID_VALUE, 103), 0, 0 },
        { "a command past the end", WORDS, { 1, 1, 1, 1 }, 8, err(GLES_INVALID_OPERATION, 105), 0, 0 },
        { "no command buffer", UNBOUND, { 1, 1, 1 }, 0, err(GLES_INVALID_OPERATION, 274), 0, 0 },
        { "a mapped command buffer", MAPPED, { 1, 1, 1 }, 0, err(GLES_INVALID_OPERATION, 141), 0, 0 },
        { "no compute program", NO_PROGRAM, { 1, 1, 1 }, 0, err(GLES_INVALID_OPERATION, 264), 0, 0 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<uint32_t> zero(16, 0);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, out);
        glBufferData(GL_SHADER_STORAGE_BUFFER, 64, zero.data(), GL_DYNAMIC_READ);
        glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, commands);
        glBufferData(GL_DISPATCH_INDIRECT_BUFFER, GLsizeiptr(r.words.size() * 4), r.words.data(), GL_DYNAMIC_DRAW);
        if (r.how == FROM_GPU) {
            glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, commands);
            glUseProgram(writer);
            glDispatchCompute(1, 1, 1);
            glMemoryBarrier(GL_COMMAND_BARRIER_BIT);
        }
        if (r.how == UNBOUND)
            glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, 0);
        if (r.how == MAPPED) {
            ASSERT_NE(glMapBufferRange(GL_DISPATCH_INDIRECT_BUFFER, 0, 4, GL_MAP_READ_BIT), nullptr);
        }
        glUseProgram(r.how == NO_PROGRAM ? 0 : program);
        ASSERT_EQ(take_error(), no_error);
        glDispatchComputeIndirect(r.offset);
        EXPECT_EQ(take_error(), r.expected);
        if (r.how == MAPPED)
            glUnmapBuffer(GL_DISPATCH_INDIRECT_BUFFER);
        glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, out);
        const uint32_t *v = static_cast<const uint32_t *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, 64, GL_MAP_READ_BIT));
        ASSERT_NE(v, nullptr);
        for (uint32_t i = 0; i < 16; ++i) {
            const bool ran = i % 4 < r.x && i / 4 < r.y;
            EXPECT_EQ(v[i], ran ? i + 1 : 0u) << "group " << i % 4 << ", " << i / 4;
        }
        glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    }
    char why[256] = {};
    zuno_sim_last_clause_message(why, sizeof(why));
    EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 0u) << why;
    glDeleteBuffers(2, buffers);
    glDeleteProgram(program);
    glDeleteProgram(writer);
    glDeleteShader(shader);
    glDeleteShader(writer_shader);
}

/* The command of an indirect dispatch is read on the GPU: with the
 * device holding every job, a compute job that writes the command and the
 * indirect dispatch after it are both queued without the CPU waiting for
 * the first; once released, the dispatch runs the groups the GPU wrote,
 * no job left unmodelled. A count
 * above the limit written the same way runs no group. */
TEST_F(dispatch_test, an_indirect_dispatch_reads_a_command_the_gpu_writes_without_a_cpu_wait)
{
    const GLuint shader = compiled_compute(R"(#version 310 es
layout(local_size_x = 2) in;
layout(std430, binding = 0) buffer Out { uint v[]; } dst;
void main()
{
    uint i = gl_GlobalInvocationID.x + 8u * gl_WorkGroupID.y;
    dst.v[i] = i + 1u + 100u * gl_NumWorkGroups.x;
}
)");
    const GLuint writer_shader = compiled_compute(R"(#version 310 es
layout(local_size_x = 1) in;
uniform uint x;
layout(std430, binding = 1) buffer Command { uint w[]; } command;
void main()
{
    command.w[1] = x;
    command.w[2] = 3u;
    command.w[3] = 1u;
}
)");
    const GLuint program = linked({ shader }), writer = linked({ writer_shader });
    GLuint buffers[2] = {};
    glGenBuffers(2, buffers);
    const GLuint out = buffers[0], commands = buffers[1];
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, out);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, commands);
    glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, commands);
    for (const uint32_t x : { 4u, 65536u }) {
        SCOPED_TRACE(x);
        const std::vector<uint32_t> zero(32, 0), stale = { 9, 1, 1, 1 };
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, out);
        glBufferData(GL_SHADER_STORAGE_BUFFER, 128, zero.data(), GL_DYNAMIC_READ);
        glBufferData(GL_DISPATCH_INDIRECT_BUFFER, 16, stale.data(), GL_DYNAMIC_DRAW);
        glFinish();
        const uint64_t walked = compute_jobs_walked();
        zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
        glUseProgram(writer);
        glUniform1ui(glGetUniformLocation(writer, "x"), x);
        glDispatchCompute(1, 1, 1);
        glMemoryBarrier(GL_COMMAND_BARRIER_BIT);
        glUseProgram(program);
        glDispatchComputeIndirect(4);
        ASSERT_EQ(take_error(), no_error);
        glFlush();
        EXPECT_EQ(compute_jobs_walked(), walked) << "nothing ran before the release";
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(cctx->base.fd);
        glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
        const uint32_t *v = static_cast<const uint32_t *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, 128, GL_MAP_READ_BIT));
        ASSERT_NE(v, nullptr);
        for (uint32_t i = 0; i < 32; ++i) {
            const bool ran = x == 4 && i % 8 < 8 && i / 8 < 3;
            EXPECT_EQ(v[i], ran ? i + 1 + 400 : 0u) << i;
        }
        glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    }
    char why[256] = {};
    zuno_sim_last_clause_message(why, sizeof(why));
    EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 0u) << why;
    glDeleteBuffers(2, buffers);
    glDeleteProgram(program);
    glDeleteProgram(writer);
    glDeleteShader(shader);
    glDeleteShader(writer_shader);
}

/* gl_NumWorkGroups comes from the words each dispatch writes, direct or
 * indirect; gl_WorkGroupSize is the declared size. Every group stores
 * both, with a default uniform and an application block beside them, so
 * a stale or missing word shows at once. The driver's own block of those
 * words stays out of the application's sight: only `Params` is listed,
 * found and bindable. */
TEST_F(dispatch_test, each_dispatch_writes_its_number_of_work_groups)
{
    const GLuint shader = compiled_compute(R"(#version 310 es
layout(local_size_x = 2, local_size_y = 3) in;
uniform uint tag;
layout(std140, binding = 3) uniform Params { uint bias; } params;
layout(std430, binding = 0) buffer Out { uvec4 v[]; } dst;
void main()
{
    if (gl_LocalInvocationIndex != 0u)
        return;
    uint g = gl_WorkGroupID.x + gl_NumWorkGroups.x * (gl_WorkGroupID.y + gl_NumWorkGroups.y * gl_WorkGroupID.z);
    dst.v[2u * g] = uvec4(gl_NumWorkGroups, tag + params.bias);
    dst.v[2u * g + 1u] = uvec4(gl_WorkGroupSize, g);
}
)");
    const GLuint program = linked({ shader });
    glUseProgram(program);
    const GLint tag = glGetUniformLocation(program, "tag");
    ASSERT_GE(tag, 0);

    const char *const internal = "gl_zuno_non_rmu_buffer";
    GLint blocks = -1, longest = -1, resources = -1;
    glGetProgramiv(program, GL_ACTIVE_UNIFORM_BLOCKS, &blocks);
    glGetProgramiv(program, GL_ACTIVE_UNIFORM_BLOCK_MAX_NAME_LENGTH, &longest);
    glGetProgramInterfaceiv(program, GL_UNIFORM_BLOCK, GL_ACTIVE_RESOURCES, &resources);
    EXPECT_EQ(blocks, 1);
    EXPECT_EQ(longest, GLint(sizeof("Params")));
    EXPECT_EQ(resources, 1);
    EXPECT_EQ(glGetUniformBlockIndex(program, "Params"), 0u);
    EXPECT_EQ(glGetUniformBlockIndex(program, internal), GL_INVALID_INDEX);
    EXPECT_EQ(glGetProgramResourceIndex(program, GL_UNIFORM_BLOCK, internal), GL_INVALID_INDEX);
    char name[64] = {};
    glGetActiveUniformBlockName(program, 0, sizeof(name), nullptr, name);
    EXPECT_STREQ(name, "Params");
    ASSERT_EQ(take_error(), no_error);
    glGetActiveUniformBlockName(program, 1, sizeof(name), nullptr, name);
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 211)) << "index past GL_ACTIVE_UNIFORM_BLOCKS";
    glUniformBlockBinding(program, 1, 5);
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 211)) << "index past GL_ACTIVE_UNIFORM_BLOCKS";
    GLint binding = -1;
    glGetActiveUniformBlockiv(program, 0, GL_UNIFORM_BLOCK_BINDING, &binding);
    EXPECT_EQ(binding, 3);
    ASSERT_EQ(take_error(), no_error);

    GLuint buffers[3] = {};
    glGenBuffers(3, buffers);
    const uint32_t bias[4] = { 1000, 0, 0, 0 };
    glBindBufferBase(GL_UNIFORM_BUFFER, 3, buffers[2]);
    glBufferData(GL_UNIFORM_BUFFER, sizeof(bias), bias, GL_STATIC_DRAW);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
    glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, buffers[1]);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    ASSERT_EQ(take_error(), no_error);

    const struct {
        const char *name;
        bool indirect;
        uint32_t x, y, z;
    } rows[] = {
        { "direct 3x2x1", false, 3, 2, 1 },
        { "direct 1x1x4", false, 1, 1, 4 },
        { "indirect 2x3x2", true, 2, 3, 2 },
        { "indirect 5x1x1", true, 5, 1, 1 },
    };
    uint32_t n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const uint32_t groups = r.x * r.y * r.z;
        const std::vector<uint32_t> poison(8 * groups, 0xdeadbeefu);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[0]);
        glBufferData(GL_SHADER_STORAGE_BUFFER, GLsizeiptr(poison.size() * 4), poison.data(), GL_DYNAMIC_READ);
        glUniform1ui(tag, 100 + n++);
        if (r.indirect) {
            const uint32_t command[] = { 7, r.x, r.y, r.z };
            glBufferData(GL_DISPATCH_INDIRECT_BUFFER, sizeof(command), command, GL_DYNAMIC_DRAW);
            glDispatchComputeIndirect(4);
        } else {
            glDispatchCompute(r.x, r.y, r.z);
        }
        ASSERT_EQ(take_error(), no_error);
        glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
        const uint32_t *v =
            static_cast<const uint32_t *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, GLsizeiptr(poison.size() * 4), GL_MAP_READ_BIT));
        ASSERT_NE(v, nullptr);
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        for (uint32_t g = 0; g < groups; ++g) {
            const uint32_t expected[8] = { r.x, r.y, r.z, 1099 + n, 2, 3, 1, g };
            for (uint32_t k = 0; k < 8; ++k)
                EXPECT_EQ(v[8 * g + k], expected[k]) << "group " << g << ", word " << k << ": " << why;
        }
        glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    }
    EXPECT_EQ(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 0u);
    glDeleteBuffers(3, buffers);
    glDeleteProgram(program);
    glDeleteShader(shader);
}

/* The driver-word block takes none of the application's uniform block
 * limit: a compute stage may still declare its twelve blocks beside
 * gl_NumWorkGroups, and the thirteenth is refused as ever. */
TEST_F(dispatch_test, the_driver_word_block_takes_no_uniform_block_slot)
{
    for (const uint32_t declared : { 12u, 13u }) {
        SCOPED_TRACE(declared);
        std::string source = "#version 310 es\nlayout(local_size_x = 1) in;\n";
        for (uint32_t i = 0; i < declared; ++i)
            source += "layout(std140) uniform B" + std::to_string(i) + " { uint v" + std::to_string(i) + "; };\n";
        source += "layout(std430, binding = 0) buffer Out { uint o[]; };\nvoid main()\n{\n    o[0] = gl_NumWorkGroups.x";
        for (uint32_t i = 0; i < declared; ++i)
            source += " + v" + std::to_string(i);
        source += ";\n}\n";
        const GLuint shader = compiled_compute(source.c_str());
        const GLuint program = glCreateProgram();
        glAttachShader(program, shader);
        glLinkProgram(program);
        GLint status = -1, blocks = -1;
        glGetProgramiv(program, GL_LINK_STATUS, &status);
        EXPECT_EQ(status, declared <= 12 ? 1 : 0);
        if (status == 1) {
            glGetProgramiv(program, GL_ACTIVE_UNIFORM_BLOCKS, &blocks);
            EXPECT_EQ(blocks, GLint(declared));
            EXPECT_LT(glGetUniformBlockIndex(program, "B11"), declared);
            EXPECT_EQ(glGetUniformBlockIndex(program, "gl_zuno_non_rmu_buffer"), GL_INVALID_INDEX);
        } else {
            char why[512] = {};
            glGetProgramInfoLog(program, sizeof(why), nullptr, why);
            EXPECT_NE(strstr(why, "uniform blocks (13)"), nullptr) << why;
        }
        EXPECT_EQ(take_error(), no_error);
        glDeleteProgram(program);
        glDeleteShader(shader);
    }
}

TEST_F(dispatch_test, barrier_bits)
{
    const GLbitfield valid[] = {
        GL_VERTEX_ATTRIB_ARRAY_BARRIER_BIT, GL_ELEMENT_ARRAY_BARRIER_BIT,  GL_UNIFORM_BARRIER_BIT,
        GL_TEXTURE_FETCH_BARRIER_BIT,       GL_SHADER_IMAGE_ACCESS_BARRIER_BIT, GL_COMMAND_BARRIER_BIT,
        GL_PIXEL_BUFFER_BARRIER_BIT,        GL_TEXTURE_UPDATE_BARRIER_BIT, GL_BUFFER_UPDATE_BARRIER_BIT,
        GL_FRAMEBUFFER_BARRIER_BIT,         GL_TRANSFORM_FEEDBACK_BARRIER_BIT, GL_ATOMIC_COUNTER_BARRIER_BIT,
        GL_SHADER_STORAGE_BARRIER_BIT,      GL_ALL_BARRIER_BITS,           0x7FEFu /* every bit at once */,
    };
    for (GLbitfield b : valid) {
        SCOPED_TRACE(b);
        glMemoryBarrier(b);
        EXPECT_EQ(take_error(), no_error);
        glMemoryBarrierByRegion(b);
        EXPECT_EQ(take_error(), no_error);
    }
    const GLbitfield invalid[] = { 0, 0x10, 0x8000, 0x80000000u, GL_SHADER_STORAGE_BARRIER_BIT | 0x10,
                                   0xFFFFFFFEu };
    for (GLbitfield b : invalid) {
        SCOPED_TRACE(b);
        glMemoryBarrier(b);
        EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 270));
        glMemoryBarrierByRegion(b);
        EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 270));
    }
}

} // namespace

/* The back end moves a compute shader's uniform-only work into a pilot
 * shader, which a pre-job runs into the push block the dispatch reads:
 * the stored words are the pilot's unpackUnorm2x16 and float-to-int
 * conversion, and new uniform values between two dispatches run it
 * again into a block of its own. */
TEST_F(dispatch_test, a_compute_pilot_runs_before_its_dispatch)
{
    const GLuint shader = compiled_compute("#version 310 es\nlayout(local_size_x = 4) in;\n"
                                           "uniform highp uint u_word;\nuniform vec2 u_v;\n"
                                           "layout(std430, binding = 0) buffer Out { uvec4 o[]; };\n"
                                           "void main()\n{\n    ivec2 q = ivec2(u_v * 4.0);\n"
                                           "    uvec2 a = uvec2(unpackUnorm2x16(u_word) * 255.0);\n"
                                           "    o[gl_LocalInvocationID.x] = uvec4(a, uint(q.y), gl_LocalInvocationID.x);\n}\n");
    const GLuint program = linked({ shader });
    glUseProgram(program);
    ASSERT_EQ(ctx->program.current_result->instance->aux_bits, (uint32_t)LINK_AUX_COMPUTE);
    constexpr uint32_t n = 4;
    GLuint buffers[2] = {};
    glGenBuffers(2, buffers);
    for (GLuint b : buffers) {
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, b);
        glBufferData(GL_SHADER_STORAGE_BUFFER, n * 16, nullptr, GL_DYNAMIC_READ);
    }
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    const struct {
        uint32_t word;
        float v;
        uint32_t want[3];
    } dispatches[2] = { { 0x33336666u, 0.75f, { 102, 51, 3 } }, { 0x0000FFFFu, 0.25f, { 255, 0, 1 } } };
    const uint64_t before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE).modelled;
    for (uint32_t i = 0; i < 2; ++i) {
        glUniform1ui(glGetUniformLocation(program, "u_word"), dispatches[i].word);
        glUniform2f(glGetUniformLocation(program, "u_v"), 0.0f, dispatches[i].v);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[i]);
        glDispatchCompute(1, 1, 1);
        EXPECT_EQ(take_error(), no_error);
    }
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[i]);
        const uint32_t *out =
            static_cast<const uint32_t *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, n * 16, GL_MAP_READ_BIT));
        ASSERT_NE(out, nullptr);
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t want[4] = { dispatches[i].want[0], dispatches[i].want[1], dispatches[i].want[2], k };
            EXPECT_EQ(memcmp(out + 4 * k, want, 16), 0)
                << k << ": " << out[4 * k] << " " << out[4 * k + 1] << " " << out[4 * k + 2] << " " << out[4 * k + 3];
        }
        glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    }
    const zuno_sim_job_counts c = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    EXPECT_EQ(c.modelled - before, 4u) << "two pilots and two dispatches ran";
    EXPECT_EQ(c.unmodelled, 0u);
    glDeleteBuffers(2, buffers);
    glUseProgram(0);
    glDeleteProgram(program);
    glDeleteShader(shader);
}

/* Three-component vectors stored into a struct array at std430 offsets 0,
 * 16 and 32, at an index known only at run time and at a constant one:
 * each lands in its own twelve bytes and the word after it stays. */
TEST_F(dispatch_test, three_component_vectors_store_at_their_offsets)
{
    struct vec3_case {
        const char *type, *scalar;
        uint32_t (*word)(uint32_t value);
    };
    const vec3_case cases[] = {
        { "ivec3", "int", [](uint32_t v) { return v; } },
        { "uvec3", "uint", [](uint32_t v) { return v; } },
        { "vec3", "float", [](uint32_t v) {
             const float f = (float)v;
             uint32_t w;
             memcpy(&w, &f, 4);
             return w;
         } },
    };
    constexpr uint32_t n = 4, elements = n + 1, words = 12 * elements;
    for (const vec3_case &c : cases) {
        SCOPED_TRACE(c.type);
        const std::string t = c.type, s = c.scalar;
        const std::string source = "#version 310 es\nlayout(local_size_x = 4) in;\n"
                                   "struct S { " + t + " a; uint p0; " + t + " b; uint p1; " + t + " c; uint p2; };\n"
                                   "layout(std430, binding = 0) buffer Out { S s[]; } o;\nvoid main()\n{\n"
                                   "    uint i = gl_GlobalInvocationID.x;\n"
                                   "    " + t + " v = " + t + "(" + s + "(i), " + s + "(i + 100u), " + s + "(i + 200u));\n"
                                   "    o.s[i].a = v;\n    o.s[i].b = v + " + t + "(10);\n    o.s[i].c = v + " + t + "(20);\n"
                                   "    if (i == 2u) {\n        o.s[4].a = v;\n        o.s[4].b = v + " + t + "(10);\n"
                                   "        o.s[4].c = v + " + t + "(20);\n    }\n}\n";
        const GLuint shader = compiled_compute(source.c_str());
        const GLuint program = linked({ shader });
        glUseProgram(program);
        GLuint buffer = 0;
        glGenBuffers(1, &buffer);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
        const std::vector<uint32_t> poison(words, 0xdeadbeefu);
        glBufferData(GL_SHADER_STORAGE_BUFFER, words * 4, poison.data(), GL_DYNAMIC_READ);
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        glDispatchCompute(1, 1, 1);
        EXPECT_EQ(take_error(), no_error);
        glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
        const uint32_t *out =
            static_cast<const uint32_t *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, words * 4, GL_MAP_READ_BIT));
        ASSERT_NE(out, nullptr);
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        EXPECT_GT(after.modelled, before.modelled) << "the clause interpreter ran the job: " << why;
        EXPECT_EQ(after.unmodelled, before.unmodelled) << why;
        EXPECT_FALSE(ctx->lost) << why;
        for (uint32_t e = 0; e < elements; ++e) {
            const uint32_t i = e == n ? 2 : e;
            for (uint32_t m = 0; m < 3; ++m)
                for (uint32_t k = 0; k < 4; ++k)
                    EXPECT_EQ(out[12 * e + 4 * m + k], k < 3 ? c.word(i + 100 * k + 10 * m) : 0xdeadbeefu)
                        << "element " << e << " member " << m << " lane " << k;
        }
        glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
        glDeleteBuffers(1, &buffer);
        glDeleteProgram(program);
        glDeleteShader(shader);
    }
}

/* With no current program the bound pipeline's compute program runs,
 * its uniform set through glProgramUniform; an emptied compute slot
 * refuses the dispatch. */
TEST_F(dispatch_test, a_program_pipeline_dispatches_its_compute_program)
{
    const GLuint program = glCreateShaderProgramv(GL_COMPUTE_SHADER, 1, &SCALE_AND_MIRROR);
    ASSERT_NE(program, 0u);
    GLuint pipeline = 0;
    glGenProgramPipelines(1, &pipeline);
    glUseProgramStages(pipeline, GL_COMPUTE_SHADER_BIT, program);
    glBindProgramPipeline(pipeline);
    glUseProgram(0);
    glProgramUniform1f(program, glGetUniformLocation(program, "scale"), 2.0f);
    ASSERT_EQ(take_error(), no_error);

    constexpr uint32_t n = 16;
    std::vector<float> input(n);
    for (uint32_t k = 0; k < n; ++k)
        input[k] = (float)k;
    GLuint buffers[2] = {};
    bind_scale_and_mirror_buffers(buffers, input);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    glDispatchCompute(n / 8, 1, 1);
    EXPECT_EQ(take_error(), no_error);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    const float *mapped = static_cast<const float *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, n * 4, GL_MAP_READ_BIT));
    ASSERT_NE(mapped, nullptr);
    for (uint32_t k = 0; k < n; ++k)
        EXPECT_EQ(mapped[k], 2.0f * (float)k + 2.0f * (float)((k & ~7u) + 7u - (k & 7u))) << "invocation " << k;
    glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);

    /* An emptied compute slot: nothing to dispatch. */
    glUseProgramStages(pipeline, GL_COMPUTE_SHADER_BIT, 0);
    glDispatchCompute(1, 1, 1);
    EXPECT_EQ(take_error(), err(GLES_INVALID_OPERATION, 264));
    glDeleteBuffers(2, buffers);
    glDeleteProgramPipelines(1, &pipeline);
    glDeleteProgram(program);
}

/* Atomic counters count in the buffers bound to their bindings, at their
 * offsets (a range's start included), elements of a counter array 4 bytes
 * apart; an increment returns the old value, a decrement the new one and
 * atomicCounter reads without changing anything. Words around the
 * counters keep their values. */
const char *const COUNTERS = R"(#version 310 es
layout(local_size_x = 8) in;
layout(binding = 0, offset = 4) uniform atomic_uint hits;
layout(binding = 3) uniform atomic_uint lanes[3];
layout(std430, binding = 0) buffer Out { uint v[]; } o;
void main()
{
    uint i = gl_GlobalInvocationID.x;
    o.v[i] = atomicCounterIncrement(hits);
    o.v[16u + i] = atomicCounterDecrement(lanes[i % 3u]);
    o.v[32u + i] = atomicCounter(lanes[1]) - atomicCounter(lanes[1]);
}
)";

TEST_F(dispatch_test, atomic_counters_count_in_their_bound_buffers)
{
    const GLuint shader = compiled_compute(COUNTERS);
    const GLuint program = linked({ shader });
    GLint buffers = 0;
    glGetProgramiv(program, GL_ACTIVE_ATOMIC_COUNTER_BUFFERS, &buffers);
    EXPECT_EQ(buffers, 2);
    glUseProgram(program);
    constexpr uint32_t n = 16, words = 48;
    GLuint names[3] = {};
    glGenBuffers(3, names);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, names[0]);
    const std::vector<uint32_t> poison(words, 0xdeadbeefu);
    glBufferData(GL_SHADER_STORAGE_BUFFER, words * 4, poison.data(), GL_DYNAMIC_READ);
    const uint32_t first[3] = { 7, 100, 9 };
    glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, names[1]);
    glBufferData(GL_ATOMIC_COUNTER_BUFFER, sizeof(first), first, GL_DYNAMIC_COPY);
    /* lanes at bytes 16..27 of a range that starts at byte 16. */
    const uint32_t second[8] = { 1, 2, 3, 4, 50, 60, 70, 5 };
    glBindBuffer(GL_ATOMIC_COUNTER_BUFFER, names[2]);
    glBufferData(GL_ATOMIC_COUNTER_BUFFER, sizeof(second), second, GL_DYNAMIC_COPY);
    glBindBufferRange(GL_ATOMIC_COUNTER_BUFFER, 3, names[2], 16, 16);
    ASSERT_EQ(take_error(), no_error);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    glDispatchCompute(n / 8, 1, 1);
    EXPECT_EQ(take_error(), no_error);
    glMemoryBarrier(GL_ATOMIC_COUNTER_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);

    /* CPU model: each invocation takes one of the old values of `hits`,
     * and lane k is decremented once per invocation i with i % 3 == k. */
    std::vector<uint32_t> want_hits, got_hits, want_lanes[3], got_lanes[3];
    uint32_t lanes[3] = { 50, 60, 70 };
    for (uint32_t i = 0; i < n; ++i) {
        want_hits.push_back(100 + i);
        want_lanes[i % 3].push_back(--lanes[i % 3]);
    }
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, names[0]);
    const uint32_t *out = static_cast<const uint32_t *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, words * 4, GL_MAP_READ_BIT));
    ASSERT_NE(out, nullptr);
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    char why[256] = {};
    zuno_sim_last_clause_message(why, sizeof(why));
    EXPECT_EQ(after.modelled, before.modelled + 1) << "the clause interpreter ran the job: " << why;
    for (uint32_t i = 0; i < n; ++i) {
        got_hits.push_back(out[i]);
        got_lanes[i % 3].push_back(out[16 + i]);
        EXPECT_EQ(out[32 + i], 0u) << "invocation " << i << ": a read changed lanes[1]";
    }
    glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    std::sort(got_hits.begin(), got_hits.end());
    EXPECT_EQ(got_hits, want_hits);
    for (uint32_t k = 0; k < 3; ++k) {
        std::sort(got_lanes[k].begin(), got_lanes[k].end(), std::greater<uint32_t>());
        EXPECT_EQ(got_lanes[k], want_lanes[k]) << "lane " << k;
    }
    const std::vector<uint32_t> want_first = { 7, 100 + n, 9 };
    const std::vector<uint32_t> want_second = { 1, 2, 3, 4, lanes[0], lanes[1], lanes[2], 5 };
    const std::pair<GLuint, const std::vector<uint32_t> *> counter_buffers[] = { { names[1], &want_first },
                                                                                 { names[2], &want_second } };
    for (const auto &[name, want] : counter_buffers)
        expect_words(GL_ATOMIC_COUNTER_BUFFER, name, *want);
    glDeleteBuffers(3, names);
    glDeleteProgram(program);
    glDeleteShader(shader);
}

/* A compiled program's counters answer the program interface queries:
 * each buffer its binding, the bytes its counters reach and its counters'
 * uniform indices; each counter its buffer, offset, type and stride. */
TEST_F(dispatch_test, atomic_counter_buffers_answer_the_interface_queries)
{
    const GLuint shader = compiled_compute(COUNTERS);
    const GLuint program = linked({ shader });
    GLint count = 0, most = 0;
    glGetProgramInterfaceiv(program, GL_ATOMIC_COUNTER_BUFFER, GL_ACTIVE_RESOURCES, &count);
    glGetProgramInterfaceiv(program, GL_ATOMIC_COUNTER_BUFFER, GL_MAX_NUM_ACTIVE_VARIABLES, &most);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(most, 1);
    const GLuint hits = glGetProgramResourceIndex(program, GL_UNIFORM, "hits");
    const GLuint lanes = glGetProgramResourceIndex(program, GL_UNIFORM, "lanes[0]");
    ASSERT_NE(hits, GL_INVALID_INDEX);
    ASSERT_NE(lanes, GL_INVALID_INDEX);
    const struct {
        GLuint counter;
        GLint binding, data_size, offset, array_size, array_stride;
    } cases[] = {
        { hits, 0, 8, 4, 1, 0 },
        { lanes, 3, 12, 0, 3, 4 },
    };
    for (const auto &c : cases) {
        const GLenum counter_props[] = { GL_ATOMIC_COUNTER_BUFFER_INDEX, GL_OFFSET, GL_TYPE, GL_ARRAY_SIZE,
                                         GL_ARRAY_STRIDE, GL_LOCATION };
        GLint got[6] = {};
        glGetProgramResourceiv(program, GL_UNIFORM, c.counter, 6, counter_props, 6, nullptr, got);
        EXPECT_EQ(take_error(), no_error);
        SCOPED_TRACE(c.binding);
        EXPECT_EQ(got[1], c.offset);
        EXPECT_EQ(got[2], (GLint)GL_UNSIGNED_INT_ATOMIC_COUNTER);
        EXPECT_EQ(got[3], c.array_size);
        EXPECT_EQ(got[4], c.array_stride);
        EXPECT_EQ(got[5], -1);
        ASSERT_GE(got[0], 0);
        ASSERT_LT(got[0], count);
        const GLenum buffer_props[] = { GL_BUFFER_BINDING, GL_BUFFER_DATA_SIZE, GL_NUM_ACTIVE_VARIABLES,
                                        GL_ACTIVE_VARIABLES, GL_REFERENCED_BY_COMPUTE_SHADER,
                                        GL_REFERENCED_BY_FRAGMENT_SHADER };
        GLint buffer[6] = {};
        glGetProgramResourceiv(program, GL_ATOMIC_COUNTER_BUFFER, (GLuint)got[0], 6, buffer_props, 6, nullptr, buffer);
        EXPECT_EQ(take_error(), no_error);
        EXPECT_EQ(buffer[0], c.binding);
        EXPECT_EQ(buffer[1], c.data_size);
        EXPECT_EQ(buffer[2], 1);
        EXPECT_EQ(buffer[3], (GLint)c.counter);
        EXPECT_EQ(buffer[4], 1);
        EXPECT_EQ(buffer[5], 0);
    }
    const GLuint both[2] = { hits, lanes };
    GLint offsets[2] = { -2, -2 };
    glGetActiveUniformsiv(program, 2, both, GL_UNIFORM_OFFSET, offsets);
    EXPECT_EQ(offsets[0], 4);
    EXPECT_EQ(offsets[1], 0);
    /* Past the last buffer. */
    const GLenum binding = GL_BUFFER_BINDING;
    GLint value = 0;
    glGetProgramResourceiv(program, GL_ATOMIC_COUNTER_BUFFER, 2, 1, &binding, 1, nullptr, &value);
    EXPECT_EQ(take_error(), err(GLES_INVALID_VALUE, 89));
    glDeleteProgram(program);
    glDeleteShader(shader);
}

/* Counters passed to functions name the caller's counters: a counter, an
 * element of a counter array at a run-time index (kept inside the array),
 * a whole array indexed in the callee, and a parameter passed on again. */
TEST_F(dispatch_test, counters_passed_to_functions_count_in_the_callers_counters)
{
    const GLuint shader = compiled_compute(R"(#version 310 es
layout(local_size_x = 8) in;
layout(binding = 1, offset = 8) uniform atomic_uint hits;
layout(binding = 4) uniform atomic_uint lanes[3];
layout(std430, binding = 0) buffer Out { uint v[]; } o;
uint bump(atomic_uint c) { return atomicCounterIncrement(c); }
uint bump_twice(atomic_uint c) { bump(c); return atomicCounterIncrement(c); }
uint lower(atomic_uint c[3], uint k) { return atomicCounterDecrement(c[k]); }
uint peek(atomic_uint c[3]) { return atomicCounter(c[2]); }
void main()
{
    uint i = gl_LocalInvocationID.x;
    o.v[i] = bump(hits);
    o.v[8u + i] = bump_twice(lanes[i / 8u]);
    o.v[16u + i] = lower(lanes, i + 1u);
    o.v[24u + i] = peek(lanes) - peek(lanes);
}
)");
    const GLuint program = linked({ shader });
    glUseProgram(program);
    GLuint names[3] = {};
    glGenBuffers(3, names);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, names[0]);
    const std::vector<uint32_t> poison(32, 0xdeadbeefu);
    glBufferData(GL_SHADER_STORAGE_BUFFER, 32 * 4, poison.data(), GL_DYNAMIC_READ);
    const uint32_t first[4] = { 1, 2, 10, 3 };
    glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 1, names[1]);
    glBufferData(GL_ATOMIC_COUNTER_BUFFER, sizeof(first), first, GL_DYNAMIC_COPY);
    const uint32_t second[4] = { 100, 200, 300, 4 };
    glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 4, names[2]);
    glBufferData(GL_ATOMIC_COUNTER_BUFFER, sizeof(second), second, GL_DYNAMIC_COPY);
    ASSERT_EQ(take_error(), no_error);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    glDispatchCompute(1, 1, 1);
    EXPECT_EQ(take_error(), no_error);
    glMemoryBarrier(GL_ATOMIC_COUNTER_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);

    /* CPU model: lanes[0] takes two increments from each invocation (the
     * second returns one of the 16 old values); lower() decrements
     * lanes[min(i + 1, 2)]. */
    uint32_t lanes[3] = { 100, 200, 300 };
    std::vector<uint32_t> want_hits, want_decrements[3];
    for (uint32_t i = 0; i < 8; ++i) {
        want_hits.push_back(10 + i);
        lanes[0] += 2;
        const uint32_t k = std::min(i + 1, 2u);
        want_decrements[k].push_back(--lanes[k]);
    }
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, names[0]);
    const uint32_t *out = static_cast<const uint32_t *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, 32 * 4, GL_MAP_READ_BIT));
    ASSERT_NE(out, nullptr);
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    EXPECT_EQ(after.modelled, before.modelled + 1);
    std::vector<uint32_t> got_hits, got_decrements[3];
    std::set<uint32_t> seconds;
    for (uint32_t i = 0; i < 8; ++i) {
        got_hits.push_back(out[i]);
        EXPECT_TRUE(out[8 + i] >= 100 && out[8 + i] < 116) << "invocation " << i << ": " << out[8 + i];
        seconds.insert(out[8 + i]);
        got_decrements[std::min(i + 1, 2u)].push_back(out[16 + i]);
        EXPECT_EQ(out[24 + i], 0u) << "invocation " << i << ": a read changed lanes[2]";
    }
    glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    std::sort(got_hits.begin(), got_hits.end());
    EXPECT_EQ(got_hits, want_hits);
    EXPECT_EQ(seconds.size(), 8u) << "two increments returned the same old value";
    for (uint32_t k = 0; k < 3; ++k) {
        std::sort(got_decrements[k].begin(), got_decrements[k].end(), std::greater<uint32_t>());
        std::sort(want_decrements[k].begin(), want_decrements[k].end(), std::greater<uint32_t>());
        EXPECT_EQ(got_decrements[k], want_decrements[k]) << "lane " << k;
    }
    const std::vector<uint32_t> want_first = { 1, 2, 18, 3 };
    const std::vector<uint32_t> want_second = { lanes[0], lanes[1], lanes[2], 4 };
    const std::pair<GLuint, const std::vector<uint32_t> *> counter_buffers[] = { { names[1], &want_first },
                                                                                 { names[2], &want_second } };
    for (const auto &[name, want] : counter_buffers)
        expect_words(GL_ATOMIC_COUNTER_BUFFER, name, *want);
    glDeleteBuffers(3, names);
    glDeleteProgram(program);
    glDeleteShader(shader);
}

/* Each index of an array of arrays of counters steps over what its
 * element holds: grid[r][c] is the counter at offset + 4 × (3r + c). */
TEST_F(dispatch_test, arrays_of_counter_arrays_reach_each_counter)
{
    const GLuint shader = compiled_compute(R"(#version 310 es
layout(local_size_x = 6) in;
layout(binding = 2, offset = 4) uniform atomic_uint grid[2][3];
void main()
{
    uint i = gl_LocalInvocationID.x;
    atomicCounterIncrement(grid[i / 3u][i % 3u]);
    atomicCounterIncrement(grid[1][i % 2u]);
}
)");
    const GLuint program = linked({ shader });
    glUseProgram(program);
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 2, buffer);
    const std::vector<uint32_t> zeros(8, 0);
    glBufferData(GL_ATOMIC_COUNTER_BUFFER, 32, zeros.data(), GL_DYNAMIC_COPY);
    ASSERT_EQ(take_error(), no_error);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    glDispatchCompute(1, 1, 1);
    EXPECT_EQ(take_error(), no_error);
    glMemoryBarrier(GL_ATOMIC_COUNTER_BARRIER_BIT);
    const uint32_t *got = static_cast<const uint32_t *>(glMapBufferRange(GL_ATOMIC_COUNTER_BUFFER, 0, 32, GL_MAP_READ_BIT));
    ASSERT_NE(got, nullptr);
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
    EXPECT_EQ(after.modelled, before.modelled + 1);
    std::vector<uint32_t> want(8, 0);
    for (uint32_t i = 0; i < 6; ++i) {
        ++want[1 + 3 * (i / 3) + i % 3];
        ++want[1 + 3 + i % 2];
    }
    EXPECT_EQ(std::vector<uint32_t>(got, got + 8), want);
    glUnmapBuffer(GL_ATOMIC_COUNTER_BUFFER);
    glDeleteBuffers(1, &buffer);
    glDeleteProgram(program);
    glDeleteShader(shader);
}

/* Uniforms that index storage buffers each keep their own value: two
 * words of one uniform pair pick the words two buffers get (the second,
 * the pair's high word, read as the low one put both writes at the first
 * uniform's word), beside two bounds compared in a branch. */
TEST_F(dispatch_test, uniforms_index_the_storage_buffers_they_name)
{
    const GLuint shader = compiled_compute(R"(#version 310 es
layout(local_size_x = 1) in;
uniform uint vertexCapacity;
uniform uint indexCapacity;
uniform uint dimensionWord;
uniform uint countWord;
layout(std430, binding = 0) readonly buffer Draw { uint words[4]; } draw;
layout(std430, binding = 1) buffer A { uint words[]; } a;
layout(std430, binding = 2) buffer B { uint words[]; } b;
void main()
{
    uint points = draw.words[0];
    uint count = draw.words[1];
    if (points == 0u || count == 0u || points > vertexCapacity || count > indexCapacity) {
        a.words[4] = 3u;
        b.words[4] = 3u;
        return;
    }
    a.words[dimensionWord] = points - 1u;
    b.words[countWord] = count - 1u;
}
)");
    const GLuint program = linked({ shader });
    glUseProgram(program);
    GLuint buffers[3] = {};
    glGenBuffers(3, buffers);
    const uint32_t draw[4] = { 7, 18, 0, 0 };
    const std::vector<uint32_t> poison(16, 0xdeadbeefu);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof(draw), draw, GL_DYNAMIC_READ);
    for (uint32_t i = 1; i < 3; ++i) {
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, i, buffers[i]);
        glBufferData(GL_SHADER_STORAGE_BUFFER, 64, poison.data(), GL_DYNAMIC_READ);
    }
    glUniform1ui(glGetUniformLocation(program, "vertexCapacity"), 100);
    glUniform1ui(glGetUniformLocation(program, "indexCapacity"), 200);
    glUniform1ui(glGetUniformLocation(program, "dimensionWord"), 8);
    glUniform1ui(glGetUniformLocation(program, "countWord"), 13);
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    glDispatchCompute(1, 1, 1);
    EXPECT_EQ(take_error(), no_error);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    for (uint32_t i = 1; i < 3; ++i) {
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[i]);
        const uint32_t *out =
            static_cast<const uint32_t *>(glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, 64, GL_MAP_READ_BIT));
        ASSERT_NE(out, nullptr);
        for (uint32_t w = 0; w < 16; ++w) {
            const uint32_t want = i == 1 && w == 8 ? 6u : i == 2 && w == 13 ? 17u : 0xdeadbeefu;
            EXPECT_EQ(out[w], want) << "buffer " << i << " word " << w;
        }
        glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    }
    glDeleteBuffers(3, buffers);
    glDeleteProgram(program);
    glDeleteShader(shader);
}
