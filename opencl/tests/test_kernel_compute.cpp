/* OpenCL kernels compiled to GPU code and run on the simulated GPU: built
 * through clBuildProgram, enqueued, read back and checked element by
 * element against a C++ reference. Every test also checks that the
 * simulator ran each job through its clause interpreter (no job counted
 * unmodelled, none faulted), so no test passes on a job that did not run. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/GenericValue.h>
#include <llvm/ExecutionEngine/Interpreter.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "common_context/zuno_cctx.h"
#include "compiler/backend/cfold/zuno_cfold.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "compiler/qcf2/zuno_qcf2_object.h"
#include "gles/zuno_gles_binary.h"
#include "memory/zuno_cmem.h"
#include "opencl/compiler/tests/clcc_frontend_compile.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_binary.h"
#include "opencl/src/zuno_opencl_priv.h"
#include "opencl/tests/compute_test_util.h"
#include "opencl/tests/sim_product_util.h"
#include "opencl/tests/context_test_util.h"
#include "platform/sim/zuno_sim.h"
#include "platform/sim/zuno_sim_clause.h"
#include "tests/zuno_test_faults.h"

namespace {

const char add_source[] = "kernel void add(global const int *a, global const int *b, global int *c)\n"
                          "{ size_t i = get_global_id(0); c[i] = a[i] + b[i]; }\n";

} // namespace

/* The integer vector add over ranges that are and are not multiples of
 * the work-group size: every element exact, every job interpreted. */
TEST_F(opencl_compute, integer_vector_add_is_exact_over_uneven_ranges)
{
    std::string log;
    ASSERT_TRUE(make_kernel(add_source, "add", "-cl-std=CL2.0", log)) << log;
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    struct range_case {
        size_t global, local;
    };
    const range_case cases[] = { { 1000, 64 }, { 1000, 0 }, { 1024, 128 }, { 1, 1 }, { 333, 7 } };
    for (const range_case &rc : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << rc.global << " items, local " << rc.local);
        std::vector<int32_t> a(rc.global), b(rc.global), c(rc.global + 16, -1);
        for (size_t i = 0; i < rc.global; ++i) {
            a[i] = (int32_t)random();
            b[i] = (int32_t)random();
        }
        cl_mem ma = buffer_of(a.data(), a.size() * 4), mb = buffer_of(b.data(), b.size() * 4);
        cl_mem mc = buffer_of(c.data(), c.size() * 4);
        ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &ma), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mb), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(cl_mem), &mc), CL_SUCCESS);
        run(rc.global, rc.local);
        std::vector<int32_t> out(c.size());
        read(mc, out.data(), out.size() * 4);
        for (size_t i = 0; i < rc.global; ++i)
            ASSERT_EQ(out[i], (int32_t)((uint32_t)a[i] + (uint32_t)b[i])) << "element " << i;
        for (size_t i = rc.global; i < out.size(); ++i)
            ASSERT_EQ(out[i], -1) << "past the range: element " << i;
    }
}

namespace {

float as_float(int32_t bits)
{
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

int32_t as_bits(float f)
{
    int32_t bits;
    memcpy(&bits, &f, 4);
    return bits;
}

/* A kernel over (a, b, c) and whether element i of c is right. */
struct element_case {
    const char *name;
    const char *source;
    std::function<bool(int32_t a, int32_t b, int32_t c)> right;
    bool float_inputs;
};

} // namespace

/* Float arithmetic, a data-dependent loop and a branch: every element of
 * 1000 (work-groups of 64 and a last partial one) against C++. */
TEST_F(opencl_compute, scalar_kernels_match_the_reference)
{
    const element_case cases[] = {
        { "fmad",
          "kernel void fmad(global const float *a, global const float *b, global float *c)\n"
          "{ size_t i = get_global_id(0); c[i] = a[i] * b[i] + a[i]; }\n",
          [](int32_t a, int32_t b, int32_t c) {
              /* Contraction is allowed: fused or not. */
              const float x = as_float(a), y = as_float(b);
              return c == as_bits(x * y + x) || c == as_bits(std::fma(x, y, x));
          },
          true },
        { "loop",
          "kernel void loop(global const int *a, global const int *b, global int *c)\n"
          "{ size_t i = get_global_id(0); int s = 0;\n"
          "  for (int k = 0; k < (b[i] & 15); ++k) s += a[i] ^ k;\n"
          "  c[i] = s; }\n",
          [](int32_t a, int32_t b, int32_t c) {
              uint32_t s = 0;
              for (int32_t k = 0; k < (b & 15); ++k)
                  s += (uint32_t)(a ^ k);
              return c == (int32_t)s;
          },
          false },
        { "branch",
          "kernel void branch(global const int *a, global const int *b, global int *c)\n"
          "{ size_t i = get_global_id(0); int r;\n"
          "  if (a[i] > b[i]) r = a[i] - b[i]; else r = b[i] * 3;\n"
          "  c[i] = r; }\n",
          [](int32_t a, int32_t b, int32_t c) {
              return c == (a > b ? (int32_t)((uint32_t)a - (uint32_t)b) : (int32_t)((uint32_t)b * 3u));
          },
          false },
    };
    const uint32_t seed = test_seed();
    for (const element_case &ec : cases) {
        SCOPED_TRACE(testing::Message() << "kernel " << ec.name << ", seed " << seed);
        release_program();
        std::string log;
        ASSERT_TRUE(make_kernel(ec.source, ec.name, "-cl-std=CL2.0", log)) << log;
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> real(-100.0f, 100.0f);
        const size_t n = 1000;
        std::vector<int32_t> a(n), b(n), c(n, -1);
        for (size_t i = 0; i < n; ++i) {
            a[i] = ec.float_inputs ? as_bits(real(random)) : (int32_t)random();
            b[i] = ec.float_inputs ? as_bits(real(random)) : (int32_t)random();
        }
        run_elementwise(a.data(), b.data(), c.data(), n);
        if (HasFatalFailure())
            return;
        for (size_t i = 0; i < n; ++i)
            ASSERT_TRUE(ec.right(a[i], b[i], c[i])) << "element " << i << ": " << a[i] << ", " << b[i] << " gave "
                                                    << c[i];
    }
}

/* Float-to-integer conversions truncate towards zero on the GPU as in C
 * (-1.5 gives -1, 2.7 gives 2), signed and unsigned, scalar and through
 * convert_int_rtz: the conversion must carry its rounding mode into the
 * word, the GPU rounding to nearest without one. */
TEST_F(opencl_compute, float_to_integer_conversions_truncate)
{
    const char source[] = "kernel void k(global const float *a, global const float *b, global int *c)\n"
                          "{ size_t i = get_global_id(0);\n"
                          "  c[i] = (i & 1) ? (int)convert_uint_rtz(b[i]) + convert_int_rtz(a[i]) * 1000 : (int)a[i]; }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
    const float edges[] = { -1.5f, 2.7f, -2.7f, 0.5f, -0.5f, 1.5f, -0.99f, 1e9f, -1e9f, 123.999f, -123.5f, 0.0f };
    const size_t n = 64;
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
        a[i] = edges[(i / 2) % (sizeof(edges) / sizeof(edges[0]))] * (i >= 24 ? 0.001f : 1.0f);
        b[i] = std::fabs(edges[(i / 2 + 5) % (sizeof(edges) / sizeof(edges[0]))]) * (i >= 24 ? 0.001f : 1.0f) + 0.75f;
    }
    std::vector<int32_t> c(n, -7);
    run_elementwise(a.data(), b.data(), c.data(), n);
    if (HasFatalFailure())
        return;
    for (size_t i = 0; i < n; ++i) {
        const int32_t whole = (int32_t)a[i];
        const int32_t expected = (i & 1) ? (int32_t)((uint32_t)b[i] + (uint32_t)whole * 1000u) : whole;
        EXPECT_EQ(c[i], expected) << "element " << i << ": " << a[i] << ", " << b[i];
    }
}

/* The work-item functions in two and three dimensions: every item writes
 * its local and group ids, packed, at its linear global index. */
TEST_F(opencl_compute, work_item_ids_in_two_and_three_dimensions)
{
    const char source[] =
        "kernel void ids(global uint *out)\n"
        "{ size_t x = get_global_id(0), y = get_global_id(1), z = get_global_id(2);\n"
        "  size_t at = (z * get_global_size(1) + y) * get_global_size(0) + x;\n"
        "  out[at] = (uint)(get_local_id(0) | get_local_id(1) << 4 | get_local_id(2) << 8 |\n"
        "                   get_group_id(0) << 12 | get_group_id(1) << 18 | get_group_id(2) << 24); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "ids", "", log)) << log;
    struct nd_case {
        cl_uint dims;
        size_t global[3], local[3];
    };
    const nd_case cases[] = { { 2, { 16, 12, 1 }, { 4, 3, 1 } }, { 3, { 8, 6, 4 }, { 2, 3, 2 } } };
    for (const nd_case &nc : cases) {
        SCOPED_TRACE(testing::Message() << nc.dims << " dimensions");
        const size_t n = nc.global[0] * nc.global[1] * nc.global[2];
        std::vector<uint32_t> out(n + 4, 0xDEADBEEFu);
        cl_mem mo = buffer_of(out.data(), out.size() * 4);
        ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mo), CL_SUCCESS);
        run_nd(nc.dims, nc.global, nc.local);
        read(mo, out.data(), out.size() * 4);
        for (size_t z = 0; z < nc.global[2]; ++z)
            for (size_t y = 0; y < nc.global[1]; ++y)
                for (size_t x = 0; x < nc.global[0]; ++x) {
                    const uint32_t expect = uint32_t(x % nc.local[0] | (y % nc.local[1]) << 4 |
                                                     (z % nc.local[2]) << 8 | (x / nc.local[0]) << 12 |
                                                     (y / nc.local[1]) << 18 | (z / nc.local[2]) << 24);
                    ASSERT_EQ(out[(z * nc.global[1] + y) * nc.global[0] + x], expect)
                        << "item " << x << ", " << y << ", " << z;
                }
        EXPECT_EQ(out[n], 0xDEADBEEFu);
    }
}

/* A work-group sum through __local memory with barriers: one result per
 * work-group of 64. */
TEST_F(opencl_compute, local_memory_reduction_with_barriers)
{
    const char source[] = "kernel void sum(global const int *a, global int *out)\n"
                          "{ local int part[64]; size_t l = get_local_id(0);\n"
                          "  part[l] = a[get_global_id(0)]; barrier(CLK_LOCAL_MEM_FENCE);\n"
                          "  for (size_t s = 32; s > 0; s >>= 1) {\n"
                          "    if (l < s) part[l] += part[l + s];\n"
                          "    barrier(CLK_LOCAL_MEM_FENCE); }\n"
                          "  if (l == 0) out[get_group_id(0)] = part[0]; }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "sum", "", log)) << log;
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const size_t groups = 12, n = groups * 64;
    std::vector<int32_t> a(n), out(groups, -1);
    for (int32_t &v : a)
        v = (int32_t)(random() % 20001) - 10000;
    cl_mem ma = buffer_of(a.data(), n * 4), mo = buffer_of(out.data(), groups * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &ma), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mo), CL_SUCCESS);
    run(n, 64);
    read(mo, out.data(), groups * 4);
    for (size_t g = 0; g < groups; ++g) {
        int32_t expected = 0;
        for (size_t i = 0; i < 64; ++i)
            expected += a[g * 64 + i];
        EXPECT_EQ(out[g], expected) << "work-group " << g;
    }
}

/* The vector add compiles to GPU code (a container with code bytes the
 * loader accepts), is enqueued, and the simulator runs its clauses: every
 * element is the sum. */
TEST_F(opencl_compute, compiled_code_runs_on_the_simulator)
{
    std::string log;
    ASSERT_TRUE(make_kernel(add_source, "add", "", log)) << log;
    size_t binary_size = 0;
    ASSERT_EQ(clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof(binary_size), &binary_size, nullptr),
              CL_SUCCESS);
    EXPECT_GT(binary_size, 0u);
    const size_t n = 256;
    std::vector<int32_t> a(n, 1), b(n, 2), c(n, -1);
    cl_mem ma = buffer_of(a.data(), n * 4), mb = buffer_of(b.data(), n * 4), mc = buffer_of(c.data(), n * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &ma), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mb), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(cl_mem), &mc), CL_SUCCESS);
    run(n, 64);
    read(mc, c.data(), n * 4);
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(c[i], 3) << "element " << i;
}

/* The builtin library's work-group copies on the GPU: each group copies
 * its slice into local memory, every item combines two elements of it,
 * and the results go back with a strided copy; every element against the
 * host, the stride's gaps untouched. */
TEST_F(opencl_compute, work_group_copies_run_on_the_gpu)
{
    const char source[] =
        "kernel void k(global const int *in, global int *out)\n"
        "{ local int slice[64]; local int result[64]; size_t l = get_local_id(0), g = get_group_id(0);\n"
        "  event_t e = async_work_group_copy(slice, in + g * 64, 64, 0);\n"
        "  wait_group_events(1, &e);\n"
        "  result[l] = slice[l] * 3 - slice[63 - l];\n"
        "  barrier(CLK_LOCAL_MEM_FENCE);\n"
        "  e = async_work_group_strided_copy(out + g * 128, result, 64, 2, 0);\n"
        "  wait_group_events(1, &e); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const size_t groups = 4, n = groups * 64;
    std::vector<int32_t> in(n), out(2 * n, -7);
    for (int32_t &v : in)
        v = (int32_t)random();
    cl_mem mi = buffer_of(in.data(), n * 4), mo = buffer_of(out.data(), 2 * n * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mi), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mo), CL_SUCCESS);
    run(n, 64);
    read(mo, out.data(), 2 * n * 4);
    for (size_t g = 0; g < groups; ++g)
        for (size_t l = 0; l < 64; ++l) {
            const uint32_t a = (uint32_t)in[g * 64 + l], b = (uint32_t)in[g * 64 + 63 - l];
            EXPECT_EQ(out[g * 128 + 2 * l], (int32_t)(a * 3u - b)) << "group " << g << ", item " << l;
            EXPECT_EQ(out[g * 128 + 2 * l + 1], -7) << "the stride's gap is left alone";
        }
}

/* A kernel the GPU code generator refuses (a 64-bit saturating add has
 * no instruction selection yet; should it gain one, take another refused
 * construct): clCreateKernel fails and the build log, which the build
 * left without error, then says why and names the kernel. */
TEST_F(opencl_compute, a_refused_kernel_says_why_in_the_build_log)
{
    /* The GPU's fast division has no selection yet. */
    const char *source = "kernel void estimate(global const float *a, global float *b)\n"
                         "{ size_t i = get_global_id(0); b[i] = native_divide(a[i], b[i]); }\n";
    cl_int err = 1;
    program = clCreateProgramWithSource(context, 1, &source, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    ASSERT_EQ(clBuildProgram(program, 1, &device, "", nullptr, nullptr), CL_SUCCESS) << build_log(program);
    const std::string built = build_log(program);
    EXPECT_EQ(built.find("error"), std::string::npos) << built;
    EXPECT_EQ(clCreateKernel(program, "estimate", &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_PROGRAM_EXECUTABLE);
    const std::string refused = build_log(program);
    EXPECT_GT(refused.size(), built.size());
    EXPECT_NE(refused.find("error"), std::string::npos) << refused;
    EXPECT_NE(refused.find("estimate"), std::string::npos) << refused;
}

/* A sampler argument the kernel never reads takes no descriptor: the
 * kernel is created, the sampler can be set and the job runs. */
TEST_F(opencl_compute, an_unread_sampler_argument_needs_no_descriptor)
{
    const char source[] = "kernel void fill(global int *out, sampler_t unread)\n"
                          "{ out[get_global_id(0)] = (int)get_global_id(0) * 7; }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "fill", "", log)) << log;
    cl_int err = 1;
    cl_sampler sampler = clCreateSampler(context, CL_FALSE, CL_ADDRESS_NONE, CL_FILTER_NEAREST, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    const size_t n = 128;
    std::vector<int32_t> out(n, -1);
    cl_mem mo = buffer_of(out.data(), n * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mo), CL_SUCCESS);
    EXPECT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_sampler), &sampler), CL_SUCCESS);
    run(n, 32);
    read(mo, out.data(), n * 4);
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(out[i], int32_t(i) * 7) << "element " << i;
    EXPECT_EQ(clReleaseSampler(sampler), CL_SUCCESS);
}

/* Compiled code waits for every message it reads: relaxed timing (each
 * message takes effect at once) gives the same results as strict timing. */
TEST_F(opencl_compute, compiled_code_gives_the_same_results_in_relaxed_timing)
{
    std::string log;
    ASSERT_TRUE(make_kernel(add_source, "add", "", log)) << log;
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const size_t n = 500;
    std::vector<int32_t> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
        a[i] = (int32_t)random();
        b[i] = (int32_t)random();
    }
    cl_mem ma = buffer_of(a.data(), n * 4), mb = buffer_of(b.data(), n * 4);
    std::vector<int32_t> results[2];
    for (int strict = 1; strict >= 0; --strict) {
        std::vector<int32_t> c(n, -1);
        cl_mem mc = buffer_of(c.data(), n * 4);
        ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &ma), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mb), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(cl_mem), &mc), CL_SUCCESS);
        zuno_sim_set_strict_timing(strict);
        run(n, 50);
        zuno_sim_set_strict_timing(1);
        read(mc, c.data(), n * 4);
        results[strict] = c;
    }
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(results[1][i], (int32_t)((uint32_t)a[i] + (uint32_t)b[i])) << "element " << i;
    EXPECT_EQ(results[0], results[1]);
}

/* The compiled code's waits matter: with the wait bitmaps of its clauses
 * cleared in the uploaded code, strict timing gives the loads' old
 * register values, and the sums come out wrong. */
TEST_F(opencl_compute, compiled_code_without_its_waits_reads_old_values)
{
    std::string log;
    ASSERT_TRUE(make_kernel(add_source, "add", "", log)) << log;
    zcl_device_kernel *dk = zcl_kernel_of(kernel)->devices[0];
    ASSERT_NE(dk, nullptr);
    cmem_mapping code = {};
    ASSERT_EQ(cmem_hmem_map(&dk->compiled->code, &code), 0);
    uint8_t *bytes = static_cast<uint8_t *>(code.cpu);
    uint32_t cleared = 0;
    /* The wait bitmap: bits 24-31 of the header, at bit 83 of a clause. */
    for (uint64_t at = 0; at + 16 <= code.length;) {
        zuno_sim_clause c;
        std::string error;
        if (!zuno_sim_decode_clause(bytes + at, code.length - at, c, error) || !c.tuple_count)
            break;
        for (uint32_t bit = 83 + 24; bit < 83 + 32; ++bit) {
            cleared += bytes[at + bit / 8] >> (bit % 8) & 1;
            bytes[at + bit / 8] &= uint8_t(~(1u << (bit % 8)));
        }
        at += 16ull * c.quadwords;
    }
    cmem_mapping_sync_to_gpu(&code);
    cmem_mapping_unmap(&code);
    ASSERT_GT(cleared, 0u) << "the add kernel waits for its loads";
    const size_t n = 64;
    std::vector<int32_t> a(n, 1), b(n, 2), c(n, -1);
    cl_mem ma = buffer_of(a.data(), n * 4), mb = buffer_of(b.data(), n * 4), mc = buffer_of(c.data(), n * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &ma), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mb), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(cl_mem), &mc), CL_SUCCESS);
    run(n, 64);
    read(mc, c.data(), n * 4);
    EXPECT_EQ(std::count(c.begin(), c.end(), 3), 0) << "a sum read the loads' registers after they were written";
}

/* ---- Atomics ------------------------------------------------------------------ */

/* Read-modify-write atomics on global and local memory across several
 * work-groups: counters whose returned old values must be a permutation of
 * 0 .. count - 1, the signed and unsigned extremes, the bit operations and
 * a work-group sum in local memory, all against a host reference. */
TEST_F(opencl_compute, atomics_update_global_and_local_memory)
{
    const char source[] =
        "kernel void k(global const uint *a, global uint *bins, global uint *old, global int *acc,\n"
        "              global uint *sums)\n"
        "{ local uint lsum; local int lmax; size_t l = get_local_id(0), g = get_global_id(0);\n"
        "  if (l == 0) { lsum = 0; lmax = -2147483647 - 1; } barrier(CLK_LOCAL_MEM_FENCE);\n"
        "  uint v = a[g]; int s = (int)(v % 20001u) - 10000;\n"
        "  old[g] = atomic_add(&bins[v % 8u], 1u);\n"
        "  atomic_max(&acc[0], s); atomic_min(&acc[1], s);\n"
        "  atomic_max((global uint *)&acc[2], v); atomic_min((global uint *)&acc[3], v);\n"
        "  atomic_or(&acc[4], 1 << (v % 31u)); atomic_and(&acc[5], ~(1 << (v % 29u)));\n"
        "  atomic_xor(&acc[6], (int)v); atomic_sub(&acc[7], s); atomic_inc(&acc[8]); atomic_dec(&acc[9]);\n"
        "  atomic_add(&lsum, v); atomic_max(&lmax, s);\n"
        "  barrier(CLK_LOCAL_MEM_FENCE);\n"
        "  if (l == 0) { sums[2 * get_group_id(0)] = lsum; sums[2 * get_group_id(0) + 1] = (uint)lmax; } }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const size_t groups = 6, local = 32, n = groups * local;
    std::vector<uint32_t> a(n), bins(8, 0), old(n, 0xDEADBEEFu), sums(2 * groups, 0xDEADBEEFu);
    for (uint32_t &v : a)
        v = uint32_t(random());
    std::vector<int32_t> acc = { INT32_MIN, INT32_MAX, 0, -1, 0, -1, 0x5A5A5A5A, 7, 100, 100 };
    cl_mem ma = buffer_of(a.data(), n * 4), mb = buffer_of(bins.data(), 8 * 4), mo = buffer_of(old.data(), n * 4),
           mc = buffer_of(acc.data(), acc.size() * 4), ms = buffer_of(sums.data(), sums.size() * 4);
    const cl_mem args[] = { ma, mb, mo, mc, ms };
    for (cl_uint i = 0; i < 5; ++i)
        ASSERT_EQ(clSetKernelArg(kernel, i, sizeof(cl_mem), &args[i]), CL_SUCCESS);
    run(n, local);
    read(mb, bins.data(), 8 * 4);
    read(mo, old.data(), n * 4);
    read(mc, acc.data(), acc.size() * 4);
    read(ms, sums.data(), sums.size() * 4);

    std::vector<uint32_t> count(8, 0);
    std::vector<std::vector<uint32_t>> olds(8);
    int32_t smax = INT32_MIN, smin = INT32_MAX, bor = 0, band = -1, bxor = 0x5A5A5A5A, sub = 7;
    uint32_t umax = 0, umin = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = a[i];
        const int32_t s = int32_t(v % 20001u) - 10000;
        olds[v % 8].push_back(old[i]);
        ++count[v % 8];
        smax = std::max(smax, s);
        smin = std::min(smin, s);
        umax = std::max(umax, v);
        umin = std::min(umin, v);
        bor |= int32_t(1u << (v % 31u));
        band &= ~int32_t(1u << (v % 29u));
        bxor ^= int32_t(v);
        sub = int32_t(uint32_t(sub) - uint32_t(s));
    }
    for (size_t b = 0; b < 8; ++b) {
        EXPECT_EQ(bins[b], count[b]) << "bin " << b;
        std::sort(olds[b].begin(), olds[b].end());
        for (size_t k = 0; k < olds[b].size(); ++k)
            ASSERT_EQ(olds[b][k], k) << "old values of bin " << b;
    }
    EXPECT_EQ(acc[0], smax);
    EXPECT_EQ(acc[1], smin);
    EXPECT_EQ(uint32_t(acc[2]), umax);
    EXPECT_EQ(uint32_t(acc[3]), umin);
    EXPECT_EQ(acc[4], bor);
    EXPECT_EQ(acc[5], band);
    EXPECT_EQ(acc[6], bxor);
    EXPECT_EQ(acc[7], sub);
    EXPECT_EQ(acc[8], int32_t(100 + n));
    EXPECT_EQ(acc[9], int32_t(100 - n));
    for (size_t g = 0; g < groups; ++g) {
        uint32_t sum = 0;
        int32_t lmax = INT32_MIN;
        for (size_t i = 0; i < local; ++i) {
            sum += a[g * local + i];
            lmax = std::max(lmax, int32_t(a[g * local + i] % 20001u) - 10000);
        }
        EXPECT_EQ(sums[2 * g], sum) << "work-group " << g;
        EXPECT_EQ(int32_t(sums[2 * g + 1]), lmax) << "work-group " << g;
    }
}

/* Compare-exchange loops (a lock-free maximum and a ticket counter),
 * exchanges of words and floats, and 64-bit atomics, in global memory
 * across six work-groups and in each work-group's local memory, against a
 * host reference: every old value returned, every update applied once. */
TEST_F(opencl_compute, exchanges_and_wide_atomics_update_global_and_local_memory)
{
    const char source[] =
        "#pragma OPENCL EXTENSION cl_khr_int64_base_atomics : enable\n"
        "#pragma OPENCL EXTENSION cl_khr_int64_extended_atomics : enable\n"
        "kernel void k(global const uint *a, global int *acc, global uint *ticket, global uint *xold,\n"
        "              global float *fold, global long *wide, global ulong *wold, global uint *sums)\n"
        "{ local int lmax; local uint lcount, lslot; local ulong lsum, lmaxw;\n"
        "  size_t l = get_local_id(0), g = get_global_id(0);\n"
        "  if (l == 0) { lmax = -2147483647 - 1; lcount = 0; lslot = 0; lsum = 0; lmaxw = 0; }\n"
        "  barrier(CLK_LOCAL_MEM_FENCE);\n"
        "  uint v = a[g]; int s = (int)(v % 20001u) - 10000;\n"
        "  int seen = acc[0];\n"
        "  while (seen < s) { int got = atomic_cmpxchg(&acc[0], seen, s); seen = got == seen ? s : got; }\n"
        "  uint c = ticket[0], mine = 0xFFFFFFFFu;\n"
        "  while (mine == 0xFFFFFFFFu) { uint got = atomic_cmpxchg(&ticket[0], c, c + 1u);\n"
        "    mine = got == c ? c : mine; c = got; }\n"
        "  ticket[1 + g] = mine;\n"
        "  atomic_cmpxchg(&acc[1], 0, (int)g + 1);\n"
        "  xold[g] = atomic_xchg((global uint *)&acc[2], (uint)g + 1u);\n"
        "  fold[g] = atomic_xchg((global float *)&acc[3], (float)g + 0.5f);\n"
        "  atom_add(&wide[0], (long)v << 20);\n"
        "  ulong key = ((ulong)v << 32) | (ulong)g, w = (ulong)wide[1];\n"
        "  while (w < key) { ulong got = atom_cmpxchg((global ulong *)&wide[1], w, key); w = got == w ? key : got; }\n"
        "  wold[g] = atom_xchg((global ulong *)&wide[2], key);\n"
        "  atom_max(&wide[3], -(long)v * 4096);\n"
        "  int ls = lmax;\n"
        "  while (ls < s) { int got = atomic_cmpxchg(&lmax, ls, s); ls = got == ls ? s : got; }\n"
        "  uint lc = lcount, lmine = 0xFFFFFFFFu;\n"
        "  while (lmine == 0xFFFFFFFFu) { uint got = atomic_cmpxchg(&lcount, lc, lc + 1u);\n"
        "    lmine = got == lc ? lc : lmine; lc = got; }\n"
        "  atomic_xchg(&lslot, (uint)l);\n"
        "  atom_add(&lsum, (ulong)v << 16);\n"
        "  ulong lw = lmaxw;\n"
        "  while (lw < key) { ulong got = atom_cmpxchg(&lmaxw, lw, key); lw = got == lw ? key : got; }\n"
        "  barrier(CLK_LOCAL_MEM_FENCE);\n"
        "  if (l == 0) { size_t o = 8 * get_group_id(0); sums[o] = (uint)lmax; sums[o + 1] = lcount;\n"
        "    sums[o + 2] = lslot; sums[o + 3] = (uint)lsum; sums[o + 4] = (uint)(lsum >> 32);\n"
        "    sums[o + 5] = (uint)lmaxw; sums[o + 6] = (uint)(lmaxw >> 32); sums[o + 7] = 0; } }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const size_t groups = 6, local = 32, n = groups * local;
    std::vector<uint32_t> a(n), ticket(n + 1, 0), xold(n, 0xDEADBEEFu), sums(8 * groups, 0xDEADBEEFu);
    std::vector<float> fold(n, -1.0f);
    std::vector<uint64_t> wold(n, 0xDEADBEEFu);
    for (uint32_t &v : a)
        v = uint32_t(random());
    std::vector<int32_t> acc = { INT32_MIN, 0, 0, as_bits(-2.0f) };
    std::vector<int64_t> wide = { int64_t(0x0123456789ABCDEFll), 0, -7, INT64_MIN };
    cl_mem ma = buffer_of(a.data(), n * 4), mc = buffer_of(acc.data(), acc.size() * 4),
           mt = buffer_of(ticket.data(), ticket.size() * 4), mx = buffer_of(xold.data(), n * 4),
           mf = buffer_of(fold.data(), n * 4), mw = buffer_of(wide.data(), wide.size() * 8),
           mo = buffer_of(wold.data(), n * 8), ms = buffer_of(sums.data(), sums.size() * 4);
    const cl_mem args[] = { ma, mc, mt, mx, mf, mw, mo, ms };
    for (cl_uint i = 0; i < 8; ++i)
        ASSERT_EQ(clSetKernelArg(kernel, i, sizeof(cl_mem), &args[i]), CL_SUCCESS);
    run(n, local);
    read(mc, acc.data(), acc.size() * 4);
    read(mt, ticket.data(), ticket.size() * 4);
    read(mx, xold.data(), n * 4);
    read(mf, fold.data(), n * 4);
    read(mw, wide.data(), wide.size() * 8);
    read(mo, wold.data(), n * 8);
    read(ms, sums.data(), sums.size() * 4);

    int32_t smax = INT32_MIN;
    uint64_t wsum = 0x0123456789ABCDEFull, kmax = 0;
    int64_t wmax = INT64_MIN;
    for (size_t i = 0; i < n; ++i) {
        smax = std::max(smax, int32_t(a[i] % 20001u) - 10000);
        wsum += uint64_t(a[i]) << 20;
        kmax = std::max(kmax, uint64_t(a[i]) << 32 | i);
        wmax = std::max(wmax, -int64_t(a[i]) * 4096);
    }
    EXPECT_EQ(acc[0], smax);
    /* Exactly one compare-exchange found the 0 it compared with. */
    EXPECT_TRUE(acc[1] >= 1 && acc[1] <= int32_t(n)) << acc[1];
    EXPECT_EQ(ticket[0], n);
    std::vector<uint32_t> tickets(ticket.begin() + 1, ticket.end());
    std::sort(tickets.begin(), tickets.end());
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(tickets[i], i) << "the tickets are a permutation";
    /* The exchanged values, the last one still in memory, are each value
     * stored once and the initial one. */
    std::vector<uint32_t> words(xold);
    words.push_back(uint32_t(acc[2]));
    std::sort(words.begin(), words.end());
    for (size_t i = 0; i <= n; ++i)
        ASSERT_EQ(words[i], i) << "word exchanges";
    std::vector<float> floats(fold);
    floats.push_back(as_float(acc[3]));
    std::sort(floats.begin(), floats.end());
    EXPECT_EQ(floats[0], -2.0f);
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(floats[i + 1], float(i) + 0.5f) << "float exchanges";
    EXPECT_EQ(uint64_t(wide[0]), wsum);
    EXPECT_EQ(uint64_t(wide[1]), kmax);
    std::vector<uint64_t> keys(wold), expected;
    keys.push_back(uint64_t(wide[2]));
    expected.push_back(uint64_t(-7));
    for (size_t i = 0; i < n; ++i)
        expected.push_back(uint64_t(a[i]) << 32 | i);
    std::sort(keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected) << "pair exchanges";
    EXPECT_EQ(wide[3], wmax);
    for (size_t g = 0; g < groups; ++g) {
        int32_t lmax = INT32_MIN;
        uint64_t lsum = 0, lmaxw = 0;
        for (size_t i = g * local; i < (g + 1) * local; ++i) {
            lmax = std::max(lmax, int32_t(a[i] % 20001u) - 10000);
            lsum += uint64_t(a[i]) << 16;
            lmaxw = std::max(lmaxw, uint64_t(a[i]) << 32 | i);
        }
        SCOPED_TRACE(testing::Message() << "work-group " << g);
        const uint32_t *o = &sums[8 * g];
        EXPECT_EQ(int32_t(o[0]), lmax);
        EXPECT_EQ(o[1], local);
        EXPECT_LT(o[2], local);
        EXPECT_EQ(o[3] | uint64_t(o[4]) << 32, lsum);
        EXPECT_EQ(o[5] | uint64_t(o[6]) << 32, lmaxw);

    }
}

/* Retry loops that test the returned value against the expected one
 * ("!= c": the compiler makes that test the exchange's success flag, kept
 * across the loop's blocks), by both names, on words and on pairs whose
 * step carries into the high word, in a global word every work-group
 * shares and in each work-group's local memory. Every work item leaves
 * with one ticket: the tickets are the counter's values in some order,
 * and the counter ends one step per work item further on. */
TEST_F(opencl_compute, compare_exchange_retry_loops_hand_out_every_ticket_once)
{
    const char source[] =
        "#pragma OPENCL EXTENSION cl_khr_global_int32_base_atomics : enable\n"
        "#pragma OPENCL EXTENSION cl_khr_local_int32_base_atomics : enable\n"
        "#pragma OPENCL EXTENSION cl_khr_int64_base_atomics : enable\n"
        "kernel void k(global int *words, global ulong *pairs, global uint *tickets, global ulong *wide,\n"
        "              global ulong *sums)\n"
        "{ local uint lword; local long lpair;\n"
        "  size_t l = get_local_id(0), g = get_global_id(0), n = get_global_size(0);\n"
        "  if (l == 0) { lword = 7u; lpair = 0; }\n"
        "  barrier(CLK_LOCAL_MEM_FENCE);\n"
        "  int c = words[0], t;\n"
        "  while ((t = atomic_cmpxchg(&words[0], c, c + 1)) != c) c = t;\n"
        "  tickets[g] = (uint)c;\n"
        "  uint d = words[1], u;\n"
        "  while ((u = atom_cmpxchg((global uint *)&words[1], d, d + 3u)) != d) d = u;\n"
        "  tickets[n + g] = d;\n"
        "  uint e = lword, v;\n"
        "  while ((v = atomic_cmpxchg(&lword, e, e + 1u)) != e) e = v;\n"
        "  tickets[2 * n + g] = e;\n"
        "  ulong f = pairs[0], w;\n"
        "  while ((w = atom_cmpxchg(&pairs[0], f, f + 0x100000001ul)) != f) f = w;\n"
        "  wide[g] = f;\n"
        "  long h = lpair, y;\n"
        "  while ((y = atom_cmpxchg(&lpair, h, h - 0x100000001l)) != h) h = y;\n"
        "  wide[n + g] = (ulong)h;\n"
        "  barrier(CLK_LOCAL_MEM_FENCE);\n"
        "  if (l == 0) { sums[2 * get_group_id(0)] = lword; sums[2 * get_group_id(0) + 1] = (ulong)lpair; } }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
    const size_t groups = 4, local = 32, n = groups * local;
    const int32_t first = -5;
    const uint32_t second = 0xFFFFFF00u;
    const uint64_t pair = 0xFFFFFFF0ull, step = 0x100000001ull;
    std::vector<int32_t> words = { first, int32_t(second) };
    std::vector<uint64_t> pairs = { pair }, wide(2 * n, 0xDEADBEEFull), sums(2 * groups, 0xDEADBEEFull);
    std::vector<uint32_t> tickets(3 * n, 0xDEADBEEFu);
    cl_mem mw = buffer_of(words.data(), words.size() * 4), mp = buffer_of(pairs.data(), 8),
           mt = buffer_of(tickets.data(), tickets.size() * 4), mo = buffer_of(wide.data(), wide.size() * 8),
           ms = buffer_of(sums.data(), sums.size() * 8);
    run_kernel(kernel, { mw, mp, mt, mo, ms }, n, local);
    if (HasFatalFailure())
        return;
    read(mw, words.data(), words.size() * 4);
    read(mp, pairs.data(), 8);
    read(mt, tickets.data(), tickets.size() * 4);
    read(mo, wide.data(), wide.size() * 8);
    read(ms, sums.data(), sums.size() * 8);

    EXPECT_EQ(words[0], first + int32_t(n));
    EXPECT_EQ(uint32_t(words[1]), second + 3u * uint32_t(n));
    EXPECT_EQ(pairs[0], pair + step * n);
    /* Each loop's tickets, sorted, against the values its counter passed. */
    const auto sorted = [](const auto &v, size_t from, size_t count) {
        std::remove_const_t<std::remove_reference_t<decltype(v)>> r(v.begin() + from, v.begin() + from + count);
        std::sort(r.begin(), r.end());
        return r;
    };
    std::vector<uint32_t> want_first, want_second;
    std::vector<uint64_t> want_pairs;
    for (size_t i = 0; i < n; ++i) {
        want_first.push_back(uint32_t(first + int32_t(i)));
        want_second.push_back(second + 3u * uint32_t(i));
        want_pairs.push_back(pair + step * i);
    }
    std::sort(want_first.begin(), want_first.end());
    std::sort(want_second.begin(), want_second.end());
    EXPECT_EQ(sorted(tickets, 0, n), want_first) << "atomic_cmpxchg, global int";
    EXPECT_EQ(sorted(tickets, n, n), want_second) << "atom_cmpxchg, global uint";
    EXPECT_EQ(sorted(wide, 0, n), want_pairs) << "atom_cmpxchg, global ulong";
    for (size_t g = 0; g < groups; ++g) {
        SCOPED_TRACE(testing::Message() << "work-group " << g);
        std::vector<uint32_t> want_local;
        std::vector<uint64_t> want_lpairs;
        for (size_t i = 0; i < local; ++i) {
            want_local.push_back(7u + uint32_t(i));
            want_lpairs.push_back(uint64_t(-int64_t(step * i)));
        }
        std::sort(want_lpairs.begin(), want_lpairs.end());
        const size_t at = g * local;
        EXPECT_EQ(sorted(tickets, 2 * n + at, local), want_local)
            << "atomic_cmpxchg, local uint";
        EXPECT_EQ(sorted(wide, n + at, local), want_lpairs)
            << "atom_cmpxchg, local long";
        EXPECT_EQ(sums[2 * g], 7u + local);
        EXPECT_EQ(sums[2 * g + 1], uint64_t(-int64_t(step * local)));
    }
}

namespace {

/* One image format written by a kernel: the format, the write builtin and
 * the value type it takes, and the host's reference of a texel's bytes. */
struct image_write_case {
    const char *name;
    cl_channel_order order;
    cl_channel_type type;
    const char *suffix;  /* f, i or ui */
    const char *value;   /* float4, int4 or uint4 */
};

/* A float scaled, rounded to nearest even and saturated, NaN to 0. */
int32_t reference_normalized(float v, float scale, float lo, float hi)
{
    if (std::isnan(v))
        return 0;
    const float s = std::min(std::max(v * scale, lo), hi);
    return (int32_t)std::nearbyint(s);
}

/* The bytes OpenCL C's conversion rules give for one channel. */
void reference_channel(cl_channel_type type, uint32_t bits, std::vector<uint8_t> &out)
{
    float f;
    memcpy(&f, &bits, 4);
    const int32_t s = (int32_t)bits;
    auto put = [&out](uint32_t v, int bytes) {
        for (int b = 0; b < bytes; ++b)
            out.push_back((uint8_t)(v >> (8 * b)));
    };
    switch (type) {
    case CL_UNORM_INT8: put((uint32_t)reference_normalized(f, 255.0f, 0.0f, 255.0f), 1); break;
    case CL_SNORM_INT16: put((uint32_t)reference_normalized(f, 32767.0f, -32768.0f, 32767.0f), 2); break;
    case CL_SIGNED_INT8: put((uint32_t)std::min(std::max(s, -128), 127), 1); break;
    case CL_SIGNED_INT16: put((uint32_t)std::min(std::max(s, -32768), 32767), 2); break;
    case CL_UNSIGNED_INT8: put(std::min(bits, 0xFFu), 1); break;
    case CL_UNSIGNED_INT16: put(std::min(bits, 0xFFFFu), 2); break;
    default: put(bits, 4); break; /* float and 32-bit integers as they are */
    }
}

/* The bytes of a packed normalized texel: red, green and blue from the
 * highest bits down, each rounded to nearest even and saturated. */
void reference_packed(cl_channel_type type, const uint32_t *value, std::vector<uint8_t> &out)
{
    const int widths[3][3] = { { 5, 6, 5 }, { 5, 5, 5 }, { 10, 10, 10 } };
    const int *w = widths[type == CL_UNORM_SHORT_565 ? 0 : type == CL_UNORM_SHORT_555 ? 1 : 2];
    uint32_t word = 0;
    for (int c = 0; c < 3; ++c) {
        float f;
        memcpy(&f, &value[c], 4);
        const float top = (float)((1u << w[c]) - 1);
        word = word << w[c] | (uint32_t)reference_normalized(f, top, 0.0f, top);
    }
    for (int b = 0; b < (type == CL_UNORM_INT_101010 ? 4 : 2); ++b)
        out.push_back((uint8_t)(word >> (8 * b)));
}

/* The components of a value each stored channel of an order holds. */
std::vector<int> reference_channels(cl_channel_order order)
{
    switch (order) {
    case CL_R: case CL_LUMINANCE: case CL_INTENSITY: case CL_DEPTH: return { 0 };
    case CL_A: return { 3 };
    case CL_RG: return { 0, 1 };
    case CL_RGB: return { 0, 1, 2 };
    case CL_BGRA: return { 2, 1, 0, 3 };
    case CL_ABGR: return { 3, 2, 1, 0 };
    default: return { 0, 1, 2, 3 };
    }
}

const image_write_case image_write_cases[] = {
    { "rgba float", CL_RGBA, CL_FLOAT, "f", "float4" },
    { "rgba unorm8", CL_RGBA, CL_UNORM_INT8, "f", "float4" },
    { "rgb unorm8", CL_RGB, CL_UNORM_INT8, "f", "float4" },
    { "rgb 5-6-5", CL_RGB, CL_UNORM_SHORT_565, "f", "float4" },
    { "rgb 5-5-5", CL_RGB, CL_UNORM_SHORT_555, "f", "float4" },
    { "rgb 10-10-10", CL_RGB, CL_UNORM_INT_101010, "f", "float4" },
    { "bgra unorm8", CL_BGRA, CL_UNORM_INT8, "f", "float4" },
    { "abgr unorm8", CL_ABGR, CL_UNORM_INT8, "f", "float4" },
    { "r snorm16", CL_R, CL_SNORM_INT16, "f", "float4" },
    { "rg sint8", CL_RG, CL_SIGNED_INT8, "i", "int4" },
    { "a sint16", CL_A, CL_SIGNED_INT16, "i", "int4" },
    { "rgba sint32", CL_RGBA, CL_SIGNED_INT32, "i", "int4" },
    { "rgba uint16", CL_RGBA, CL_UNSIGNED_INT16, "ui", "uint4" },
    { "r uint8", CL_R, CL_UNSIGNED_INT8, "ui", "uint4" },
    { "rg uint32", CL_RG, CL_UNSIGNED_INT32, "ui", "uint4" },
};

} // namespace

namespace {

/* A sampled-read case: the image's format and kind, the read function,
 * the sampler and whether the coordinates are integers. */
struct sampled_case {
    const char *name;
    cl_channel_order order;
    cl_channel_type type;
    cl_mem_object_type kind;
    const char *read; /* "f", "h", "i", "ui" */
    cl_addressing_mode addressing;
    cl_filter_mode filter;
    cl_bool normalized;
    bool int_coords;
};

const sampled_case sampled_cases[] = {
    { "2d rgba unorm8 nearest repeat", CL_RGBA, CL_UNORM_INT8, CL_MEM_OBJECT_IMAGE2D, "f", CL_ADDRESS_REPEAT,
      CL_FILTER_NEAREST, CL_TRUE, false },
    { "2d rgba unorm8 linear clamp-to-edge", CL_RGBA, CL_UNORM_INT8, CL_MEM_OBJECT_IMAGE2D, "f",
      CL_ADDRESS_CLAMP_TO_EDGE, CL_FILTER_LINEAR, CL_TRUE, false },
    { "2d rgba float linear mirrored", CL_RGBA, CL_FLOAT, CL_MEM_OBJECT_IMAGE2D, "f", CL_ADDRESS_MIRRORED_REPEAT,
      CL_FILTER_LINEAR, CL_TRUE, false },
    { "2d r float nearest clamp", CL_R, CL_FLOAT, CL_MEM_OBJECT_IMAGE2D, "f", CL_ADDRESS_CLAMP, CL_FILTER_NEAREST,
      CL_TRUE, false },
    { "2d rgba half linear repeat", CL_RGBA, CL_HALF_FLOAT, CL_MEM_OBJECT_IMAGE2D, "f", CL_ADDRESS_REPEAT,
      CL_FILTER_LINEAR, CL_TRUE, false },
    { "2d rgba unorm8 unnormalized linear clamp", CL_RGBA, CL_UNORM_INT8, CL_MEM_OBJECT_IMAGE2D, "f",
      CL_ADDRESS_CLAMP, CL_FILTER_LINEAR, CL_FALSE, false },
    { "2d rgba uint8 nearest clamp-to-edge", CL_RGBA, CL_UNSIGNED_INT8, CL_MEM_OBJECT_IMAGE2D, "ui",
      CL_ADDRESS_CLAMP_TO_EDGE, CL_FILTER_NEAREST, CL_FALSE, false },
    { "2d rgba sint8 integer coordinates clamp", CL_RGBA, CL_SIGNED_INT8, CL_MEM_OBJECT_IMAGE2D, "i",
      CL_ADDRESS_CLAMP, CL_FILTER_NEAREST, CL_FALSE, true },
    { "2d r unorm8 linear repeat", CL_R, CL_UNORM_INT8, CL_MEM_OBJECT_IMAGE2D, "f", CL_ADDRESS_REPEAT,
      CL_FILTER_LINEAR, CL_TRUE, false },
    { "2d rg float nearest clamp-to-edge", CL_RG, CL_FLOAT, CL_MEM_OBJECT_IMAGE2D, "f", CL_ADDRESS_CLAMP_TO_EDGE,
      CL_FILTER_NEAREST, CL_TRUE, false },
    { "2d bgra unorm8 linear clamp", CL_BGRA, CL_UNORM_INT8, CL_MEM_OBJECT_IMAGE2D, "f", CL_ADDRESS_CLAMP,
      CL_FILTER_LINEAR, CL_TRUE, false },
    { "2d rgba unorm16 linear mirrored", CL_RGBA, CL_UNORM_INT16, CL_MEM_OBJECT_IMAGE2D, "f",
      CL_ADDRESS_MIRRORED_REPEAT, CL_FILTER_LINEAR, CL_TRUE, false },
    { "2d r uint32 nearest clamp", CL_R, CL_UNSIGNED_INT32, CL_MEM_OBJECT_IMAGE2D, "ui", CL_ADDRESS_CLAMP,
      CL_FILTER_NEAREST, CL_FALSE, false },
    { "2d rgba sint32 nearest clamp-to-edge", CL_RGBA, CL_SIGNED_INT32, CL_MEM_OBJECT_IMAGE2D, "i",
      CL_ADDRESS_CLAMP_TO_EDGE, CL_FILTER_NEAREST, CL_FALSE, false },
    { "2d rgba uint16 nearest repeat", CL_RGBA, CL_UNSIGNED_INT16, CL_MEM_OBJECT_IMAGE2D, "ui", CL_ADDRESS_REPEAT,
      CL_FILTER_NEAREST, CL_TRUE, false },
    { "1d rgba float linear repeat", CL_RGBA, CL_FLOAT, CL_MEM_OBJECT_IMAGE1D, "f", CL_ADDRESS_REPEAT,
      CL_FILTER_LINEAR, CL_TRUE, false },
    { "3d rgba unorm8 linear clamp-to-edge", CL_RGBA, CL_UNORM_INT8, CL_MEM_OBJECT_IMAGE3D, "f",
      CL_ADDRESS_CLAMP_TO_EDGE, CL_FILTER_LINEAR, CL_TRUE, false },
    { "3d rgba uint8 integer coordinates clamp-to-edge", CL_RGBA, CL_UNSIGNED_INT8, CL_MEM_OBJECT_IMAGE3D, "ui",
      CL_ADDRESS_CLAMP_TO_EDGE, CL_FILTER_NEAREST, CL_FALSE, true },
    { "2d array rgba float integer coordinates clamp", CL_RGBA, CL_FLOAT, CL_MEM_OBJECT_IMAGE2D_ARRAY, "f",
      CL_ADDRESS_CLAMP, CL_FILTER_NEAREST, CL_FALSE, true },
    /* Halves: the short form, and integer coordinates of 3D and array
     * images (two extra operands in one register pair). */
    { "2d rgba unorm8 linear repeat to halves", CL_RGBA, CL_UNORM_INT8, CL_MEM_OBJECT_IMAGE2D, "h", CL_ADDRESS_REPEAT,
      CL_FILTER_LINEAR, CL_TRUE, false },
    { "3d rgba unorm8 integer coordinates clamp-to-edge to halves", CL_RGBA, CL_UNORM_INT8, CL_MEM_OBJECT_IMAGE3D,
      "h", CL_ADDRESS_CLAMP_TO_EDGE, CL_FILTER_NEAREST, CL_FALSE, true },
    { "2d array rgba unorm16 integer coordinates clamp to halves", CL_RGBA, CL_UNORM_INT16,
      CL_MEM_OBJECT_IMAGE2D_ARRAY, "h", CL_ADDRESS_CLAMP, CL_FILTER_NEAREST, CL_FALSE, true },
};

/* The bits of the float a half's bits stand for (normal numbers, zeros
 * and subnormals; the reads here give nothing else). */
uint32_t half_bits_to_float_bits(uint16_t h)
{
    const float magnitude = std::ldexp((float)(h & 0x3FF) + ((h >> 10) & 0x1F ? 1024.0f : 0.0f),
                                       std::max((int)((h >> 10) & 0x1F), 1) - 25);
    const float f = h & 0x8000 ? -magnitude : magnitude;
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

/* OpenCL C's sampling rules on the CPU: the texel indices of one axis and
 * the weight of the second (linear filtering). */
void reference_axis(const sampled_case &c, float s, int n, int i[2], float &weight)
{
    const bool repeat = c.normalized && c.addressing == CL_ADDRESS_REPEAT;
    const bool mirror = c.normalized && c.addressing == CL_ADDRESS_MIRRORED_REPEAT;
    float u = c.normalized ? s * (float)n : s;
    if (repeat)
        u = (s - std::floor(s)) * (float)n;
    if (mirror)
        u = std::fabs(s - 2.0f * std::rint(0.5f * s)) * (float)n;
    auto fold = [&](int k) {
        if (repeat)
            return k < 0 ? k + n : k > n - 1 ? k - n : k;
        if (c.addressing == CL_ADDRESS_CLAMP)
            return k < 0 || k >= n ? -1 : k;
        return std::min(std::max(k, 0), n - 1);
    };
    if (c.filter == CL_FILTER_NEAREST) {
        i[0] = i[1] = fold((int)std::floor(u));
        weight = 0.0f;
        return;
    }
    u -= 0.5f;
    const float f = std::floor(u);
    weight = u - f;
    i[0] = fold((int)f);
    i[1] = fold((int)f + 1);
}

} // namespace

/* Kernels sample images of each kind and format through samplers of each
 * wrap mode and filter at seeded coordinates (inside, at the edges and
 * outside the image); nearest reads equal a CPU reference of OpenCL C's
 * sampling rules exactly, linear ones within the format's last bit, and
 * every job ran on the simulated GPU's texture unit. */
TEST_F(opencl_compute, sampled_reads_match_a_reference_sampler)
{
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    for (const sampled_case &c : sampled_cases) {
        SCOPED_TRACE(c.name);
        const bool d1 = c.kind == CL_MEM_OBJECT_IMAGE1D, d3 = c.kind == CL_MEM_OBJECT_IMAGE3D;
        const bool array = c.kind == CL_MEM_OBJECT_IMAGE2D_ARRAY;
        const int size[3] = { 5, d1 ? 1 : 4, d3 || array ? 3 : 1 };
        const char *image_type = d1 ? "image1d_t" : d3 ? "image3d_t" : array ? "image2d_array_t" : "image2d_t";
        const char *coord = d1 ? "c[i].x" : d3 || array ? "c[i]" : "c[i].xy";
        const bool halves = c.read[0] == 'h';
        const char *value = c.read[0] == 'f' ? "float4" : halves ? "half4" : c.read[0] == 'i' ? "int4" : "uint4";
        const std::string at = c.int_coords ? std::string(d1 ? "convert_int(" : d3 || array ? "convert_int4(" : "convert_int2(") +
                                                  coord + ")"
                                            : coord;
        const std::string source = std::string(halves ? "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n" : "") +
                                   "kernel void r(read_only " + image_type +
                                   " im, sampler_t s, global const float4 *c, global " + value +
                                   " *out)\n{ size_t i = get_global_id(0);\n  out[i] = read_image" + c.read +
                                   "(im, s, " + at + "); }\n";
        std::string log;
        ASSERT_TRUE(make_kernel(source.c_str(), "r", "", log)) << log;
        /* Seeded texels, stored as the format keeps them; `stored` holds
         * what each texel reads as red, green, blue and alpha. */
        const bool unorm = c.type == CL_UNORM_INT8 || c.type == CL_UNORM_INT16;
        const size_t channels = c.order == CL_R ? 1 : c.order == CL_RG ? 2 : 4;
        const size_t size_of = c.type == CL_FLOAT || c.type == CL_UNSIGNED_INT32 || c.type == CL_SIGNED_INT32 ? 4
                               : c.type == CL_HALF_FLOAT || c.type == CL_UNORM_INT16 ||
                                       c.type == CL_UNSIGNED_INT16
                                   ? 2
                                   : 1;
        const size_t texels = (size_t)size[0] * size[1] * size[2];
        std::vector<uint8_t> bytes(texels * channels * size_of);
        std::vector<float> stored(texels * 4);
        for (size_t t = 0; t < texels; ++t) {
            float *read = &stored[4 * t];
            read[0] = read[1] = read[2] = 0.0f;
            read[3] = 1.0f;
            for (size_t ch = 0; ch < channels; ++ch) {
                uint8_t *b = &bytes[(t * channels + ch) * size_of];
                const size_t component = c.order == CL_BGRA && ch < 3 ? 2 - ch : ch;
                float f;
                if (c.type == CL_FLOAT) {
                    f = std::uniform_real_distribution<float>(-4.0f, 4.0f)(random);
                    memcpy(b, &f, 4);
                } else if (c.type == CL_HALF_FLOAT) {
                    const int q = (int)(random() % 2047) - 1023; /* a half exactly: q / 256 */
                    f = (float)q / 256.0f;
                    uint32_t bits;
                    memcpy(&bits, &f, 4);
                    const uint16_t h = f == 0.0f ? 0 : (uint16_t)(((bits >> 16) & 0x8000) |
                                                                  ((((bits >> 23) & 0xFF) - 112) << 10) |
                                                                  ((bits >> 13) & 0x3FF));
                    memcpy(b, &h, 2);
                } else {
                    /* Integers of at most 24 bits: exact as floats. */
                    const uint32_t v = (uint32_t)random() & (size_of == 4 ? 0xFFFFFFu : (1u << (8 * size_of)) - 1);
                    const uint32_t word = c.type == CL_SIGNED_INT32 ? (uint32_t)((int32_t)(v << 8) >> 8) : v;
                    memcpy(b, &word, size_of);
                    f = c.type == CL_UNORM_INT8    ? (float)v / 255.0f
                        : c.type == CL_UNORM_INT16 ? (float)v / 65535.0f
                        : c.type == CL_SIGNED_INT8 ? (float)(int8_t)v
                        : c.type == CL_SIGNED_INT32 ? (float)(int32_t)word
                                                    : (float)v;
                }
                read[component] = f;
            }
        }
        cl_image_format format = { c.order, c.type };
        cl_image_desc desc = {};
        desc.image_type = c.kind;
        desc.image_width = (size_t)size[0];
        desc.image_height = d1 ? 0 : (size_t)size[1];
        desc.image_depth = d3 ? (size_t)size[2] : 0;
        desc.image_array_size = array ? (size_t)size[2] : 0;
        cl_int err = 1;
        cl_mem image = clCreateImage(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, &format, &desc,
                                     bytes.data(), &err);
        ASSERT_EQ(err, CL_SUCCESS);
        buffers.push_back(image);
        cl_sampler sampler = clCreateSampler(context, c.normalized, c.addressing, c.filter, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        /* Coordinates: most away from texel boundaries (a nearest read is
         * then one texel whatever the rounding), some on the edges. */
        const size_t n = 64;
        std::vector<float> coords(4 * n, 0.0f);
        for (size_t k = 0; k < n; ++k)
            for (int a = 0; a < 3; ++a) {
                const int extent = size[a];
                const float t = (float)((int)(random() % (uint32_t)(3 * extent)) - extent) +
                                std::uniform_real_distribution<float>(0.1f, 0.9f)(random);
                float v = c.normalized ? t / (float)extent : t;
                if (array && a == 2)
                    v = (float)(random() % (uint32_t)(extent + 2)) - 1.0f; /* a layer, clamped */
                if (c.int_coords)
                    v = std::floor(t);
                coords[4 * k + (size_t)a] = v;
            }
        cl_mem mc = buffer_of(coords.data(), coords.size() * 4);
        std::vector<uint32_t> out(4 * n, 0xDEADBEEFu);
        cl_mem mo = buffer_of(out.data(), out.size() * 4);
        ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &image), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_sampler), &sampler), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(cl_mem), &mc), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 3, sizeof(cl_mem), &mo), CL_SUCCESS);
        run(n, 0);
        read(mo, out.data(), out.size() * 4);
        EXPECT_EQ(clReleaseSampler(sampler), CL_SUCCESS);
        /* Halves: four to a texel in the first half of the buffer, widened
         * to floats in place (from the last, so none is overwritten). */
        if (halves)
            for (size_t h = 4 * n; h-- > 0;) {
                uint16_t half;
                memcpy(&half, reinterpret_cast<const uint8_t *>(out.data()) + 2 * h, 2);
                out[h] = half_bits_to_float_bits(half);
            }
        const int dims = d1 ? 1 : d3 ? 3 : 2;
        const float tolerance = halves                        ? 1.0f / 1024.0f
                                : c.filter == CL_FILTER_NEAREST ? 0.0f
                                : unorm ? (c.type == CL_UNORM_INT8 ? 1.0f / 255.0f : 1.0f / 65535.0f)
                                        : 1e-5f;
        for (size_t k = 0; k < n; ++k) {
            int idx[3][2] = { { 0, 0 }, { 0, 0 }, { 0, 0 } };
            float w[3] = { 0, 0, 0 };
            for (int a = 0; a < dims; ++a) {
                const sampled_case axis = c.int_coords ? sampled_case{ c.name, c.order, c.type, c.kind, c.read,
                                                                      c.addressing, c.filter, CL_FALSE, false }
                                                       : c;
                reference_axis(axis, coords[4 * k + (size_t)a], size[a], idx[a], w[a]);
            }
            const int layer = array ? std::min(std::max((int)std::rint(coords[4 * k + 2]), 0), size[2] - 1) : 0;
            float expected[4] = { 0, 0, 0, 0 };
            const int corners = c.filter == CL_FILTER_LINEAR ? 1 << dims : 1;
            for (int corner = 0; corner < corners; ++corner) {
                int p[3] = { 0, 0, layer };
                float weight = 1.0f;
                bool border = false;
                for (int a = 0; a < dims; ++a) {
                    const int b = (corner >> a) & 1;
                    p[a] = idx[a][b];
                    weight *= c.filter == CL_FILTER_LINEAR ? (b ? w[a] : 1.0f - w[a]) : 1.0f;
                    border |= p[a] < 0;
                }
                /* The border is transparent black, or opaque without alpha. */
                float texel[4] = { 0, 0, 0, channels == 4 ? 0.0f : 1.0f };
                if (!border)
                    memcpy(texel, &stored[4 * (((size_t)p[2] * size[1] + (size_t)p[1]) * size[0] + (size_t)p[0])],
                           sizeof(texel));
                for (int ch = 0; ch < 4; ++ch)
                    expected[ch] += weight * texel[ch];
            }
            for (int ch = 0; ch < 4; ++ch) {
                const uint32_t word = out[4 * k + (size_t)ch];
                float got;
                memcpy(&got, &word, 4);
                if (c.read[0] != 'f' && !halves)
                    got = c.read[0] == 'i' ? (float)(int32_t)word : (float)word;
                const float slack = tolerance * std::max(1.0f, std::fabs(expected[ch]));
                ASSERT_NEAR(got, expected[ch], slack)
                    << "read " << k << " at (" << coords[4 * k] << ", " << coords[4 * k + 1] << ", "
                    << coords[4 * k + 2] << "), component " << ch;
            }
        }
    }
}

/* Kernels the simulated GPU faults on or refuses: the command's event ends
 * with the GPU's fault code (as the 32-bit pattern of a negative status),
 * waiting on it reports the error, finishing the queue reports
 * CL_OUT_OF_RESOURCES, the job is counted as the simulator saw it, and the
 * output is untouched. The refused kernel is a sampled read the
 * texture unit does not model (a linear read of an integer image, undefined
 * in OpenCL C); it must not complete as done. */
TEST_F(opencl_compute, faulting_and_refused_kernels_fail_their_events)
{
    /* The job faults on purpose. */
    zuno_test_allow_gpu_faults();
    struct fault_case {
        const char *what;
        const char *source;
        bool image;          /* arguments (image, sampler, out) instead of (out) */
        uint32_t code;       /* the simulator's event code */
        bool refused;        /* counted as unmodelled (a fault counts nothing) */
    };
    static const fault_case cases[] = {
        { "an out-of-bounds global store",
          "kernel void k(global uint *out) { out[get_global_id(0) + (1u << 30)] = 7; }\n", false,
          ZUNO_SIM_CODE_TRANSLATION_FAULT, false },
        { "a sampled read the simulator refuses",
          "kernel void k(read_only image2d_t image, sampler_t s, global uint4 *out)\n"
          "{ out[0] = read_imageui(image, s, (float2)(0.5f, 0.5f)); }\n",
          true, ZUNO_SIM_CODE_INVALID_ENC, true },
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.what);
        release_program();
        std::string log;
        ASSERT_TRUE(make_kernel(c.source, "k", "", log)) << log;
        cl_int err = 1;
        cl_sampler sampler = nullptr;
        std::vector<uint32_t> out(4, 0xDEADBEEFu);
        cl_mem mo = buffer_of(out.data(), out.size() * 4);
        cl_uint arg = 0;
        if (c.image) {
            const cl_image_format format = { CL_RGBA, CL_UNSIGNED_INT8 };
            cl_image_desc desc = {};
            desc.image_type = CL_MEM_OBJECT_IMAGE2D;
            desc.image_width = 2;
            desc.image_height = 2;
            std::vector<uint8_t> texels(16, 7);
            cl_mem image = clCreateImage(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, &format, &desc,
                                         texels.data(), &err);
            ASSERT_EQ(err, CL_SUCCESS);
            buffers.push_back(image);
            sampler = clCreateSampler(context, CL_TRUE, CL_ADDRESS_CLAMP_TO_EDGE, CL_FILTER_LINEAR, &err);
            ASSERT_EQ(err, CL_SUCCESS);
            ASSERT_EQ(clSetKernelArg(kernel, arg++, sizeof(cl_mem), &image), CL_SUCCESS);
            ASSERT_EQ(clSetKernelArg(kernel, arg++, sizeof(cl_sampler), &sampler), CL_SUCCESS);
        }
        ASSERT_EQ(clSetKernelArg(kernel, arg, sizeof(cl_mem), &mo), CL_SUCCESS);
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
        /* A queue of its own: a failed command fails the queue's later ones. */
        cl_command_queue q = clCreateCommandQueue(context, device, 0, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        const size_t global[1] = { 4 };
        cl_event done = nullptr;
        ASSERT_EQ(clEnqueueNDRangeKernel(q, kernel, 1, nullptr, global, nullptr, 0, nullptr, &done), CL_SUCCESS);
        EXPECT_EQ(clWaitForEvents(1, &done), CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST);
        cl_int status = CL_COMPLETE;
        ASSERT_EQ(clGetEventInfo(done, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr),
                  CL_SUCCESS);
        EXPECT_EQ(status, (cl_int)(0x80000000u | c.code));
        EXPECT_EQ(clReleaseEvent(done), CL_SUCCESS);
        /* A finish reports the failure as the device's, and so does every
         * later one: the commands after it fail with it. */
        EXPECT_EQ(clFinish(q), CL_OUT_OF_RESOURCES);
        cl_event later = nullptr;
        ASSERT_EQ(clEnqueueMarkerWithWaitList(q, 0, nullptr, &later), CL_SUCCESS);
        EXPECT_EQ(clFinish(q), CL_OUT_OF_RESOURCES);
        ASSERT_EQ(clGetEventInfo(later, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr),
                  CL_SUCCESS);
        EXPECT_LT(status, 0);
        EXPECT_EQ(clReleaseEvent(later), CL_SUCCESS);
        EXPECT_EQ(clFlush(q), CL_SUCCESS) << "a flush waits for nothing and reports its own work";
        EXPECT_EQ(clFinish(queue), CL_SUCCESS) << "other queues are not affected";
        EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
        EXPECT_EQ(after.modelled, before.modelled);
        EXPECT_EQ(after.unmodelled, before.unmodelled + (c.refused ? 1 : 0));
        read(mo, out.data(), out.size() * 4);
        for (uint32_t v : out)
            EXPECT_EQ(v, 0xDEADBEEFu);
        if (sampler) {
            EXPECT_EQ(clReleaseSampler(sampler), CL_SUCCESS);
        }
    }
}

/* Kernels write every texel of a 2D image of each format from a buffer of
 * values (seeded, with saturation bounds, NaN and negative zero among
 * them); the image read back with clEnqueueReadImage holds, byte for
 * byte, what OpenCL C's conversion rules give, and every job ran on the
 * simulated GPU's interpreter. */
TEST_F(opencl_compute, image_writes_store_converted_texels)
{
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const size_t width = 5, height = 3, n = width * height;
    const float edges[] = { 0.0f, -0.0f, 1.0f, -1.0f, 0.5f / 255.0f, 1.5f / 255.0f, 2.0f, NAN, INFINITY, -INFINITY };
    const uint32_t words[] = { 0, 1, 127, 128, 255, 256, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000,
                               0xFFFFFF80, 0xFFFF8000, 0xFFFFFFFF };
    for (const image_write_case &c : image_write_cases) {
        SCOPED_TRACE(c.name);
        const std::string source = std::string("kernel void w(write_only image2d_t image, global const ") + c.value +
                                   " *v)\n{ int x = get_global_id(0), y = get_global_id(1);\n  write_image" +
                                   c.suffix + "(image, (int2)(x, y), v[y * get_global_size(0) + x]); }\n";
        std::string log;
        ASSERT_TRUE(make_kernel(source.c_str(), "w", "", log)) << log;
        const bool floats = c.suffix[0] == 'f';
        std::vector<uint32_t> values(4 * n);
        for (size_t i = 0; i < values.size(); ++i) {
            if (floats) {
                float f = i < sizeof(edges) / sizeof(edges[0]) ? edges[i]
                                                               : std::uniform_real_distribution<float>(-0.5f, 1.5f)(random);
                memcpy(&values[i], &f, 4);
            } else {
                values[i] = i < sizeof(words) / sizeof(words[0]) ? words[i] : (uint32_t)random();
            }
        }
        cl_mem mv = buffer_of(values.data(), values.size() * 4);
        const cl_image_format format = { c.order, c.type };
        cl_image_desc desc = {};
        desc.image_type = CL_MEM_OBJECT_IMAGE2D;
        desc.image_width = width;
        desc.image_height = height;
        cl_int err = 1;
        cl_mem image = clCreateImage(context, CL_MEM_WRITE_ONLY, &format, &desc, nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        buffers.push_back(image);
        ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &image), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mv), CL_SUCCESS);
        const size_t global[2] = { width, height };
        run_nd(2, global, nullptr);
        const std::vector<int> channels = reference_channels(c.order);
        std::vector<uint8_t> expected;
        const bool packed =
            c.type == CL_UNORM_SHORT_565 || c.type == CL_UNORM_SHORT_555 || c.type == CL_UNORM_INT_101010;
        for (size_t t = 0; t < n; ++t) {
            if (packed) {
                reference_packed(c.type, &values[4 * t], expected);
                continue;
            }
            for (int component : channels)
                reference_channel(c.type, values[4 * t + (size_t)component], expected);
        }
        std::vector<uint8_t> texels(expected.size(), 0xA5);
        const size_t origin[3] = { 0, 0, 0 }, region[3] = { width, height, 1 };
        ASSERT_EQ(clEnqueueReadImage(queue, image, CL_TRUE, origin, region, 0, 0, texels.data(), 0, nullptr, nullptr),
                  CL_SUCCESS);
        const size_t texel = expected.size() / n;
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(texels[i], expected[i]) << "texel " << i / texel << ", byte " << i % texel;
        EXPECT_EQ(clReleaseKernel(kernel), CL_SUCCESS);
        kernel = nullptr;
        EXPECT_EQ(clReleaseProgram(program), CL_SUCCESS);
        program = nullptr;
    }
}

namespace {

/* A round trip of one image kind and format: what the kernel reads and
 * writes, and the texels' bytes. */
struct round_trip_case {
    const char *name;
    cl_mem_object_type kind;
    cl_channel_order order;
    cl_channel_type type;
    const char *suffix; /* f, h, i or ui */
};

const round_trip_case round_trip_cases[] = {
    { "2d rgba half as halves", CL_MEM_OBJECT_IMAGE2D, CL_RGBA, CL_HALF_FLOAT, "h" },
    { "2d rgba float", CL_MEM_OBJECT_IMAGE2D, CL_RGBA, CL_FLOAT, "f" },
    { "2d rgba unorm8", CL_MEM_OBJECT_IMAGE2D, CL_RGBA, CL_UNORM_INT8, "f" },
    { "2d bgra unorm8", CL_MEM_OBJECT_IMAGE2D, CL_BGRA, CL_UNORM_INT8, "f" },
    { "2d rgba half", CL_MEM_OBJECT_IMAGE2D, CL_RGBA, CL_HALF_FLOAT, "f" },
    { "2d r snorm16", CL_MEM_OBJECT_IMAGE2D, CL_R, CL_SNORM_INT16, "f" },
    { "2d abgr unorm8", CL_MEM_OBJECT_IMAGE2D, CL_ABGR, CL_UNORM_INT8, "f" },
    { "2d luminance unorm8", CL_MEM_OBJECT_IMAGE2D, CL_LUMINANCE, CL_UNORM_INT8, "f" },
    { "2d intensity unorm16", CL_MEM_OBJECT_IMAGE2D, CL_INTENSITY, CL_UNORM_INT16, "f" },
    { "2d rg sint8", CL_MEM_OBJECT_IMAGE2D, CL_RG, CL_SIGNED_INT8, "i" },
    { "2d rg uint16", CL_MEM_OBJECT_IMAGE2D, CL_RG, CL_UNSIGNED_INT16, "ui" },
    { "1d rgba uint32", CL_MEM_OBJECT_IMAGE1D, CL_RGBA, CL_UNSIGNED_INT32, "ui" },
    { "1d r float", CL_MEM_OBJECT_IMAGE1D, CL_R, CL_FLOAT, "f" },
    { "1d array rgba sint16", CL_MEM_OBJECT_IMAGE1D_ARRAY, CL_RGBA, CL_SIGNED_INT16, "i" },
    { "1d array rg unorm8", CL_MEM_OBJECT_IMAGE1D_ARRAY, CL_RG, CL_UNORM_INT8, "f" },
    { "2d array rgba unorm8", CL_MEM_OBJECT_IMAGE2D_ARRAY, CL_RGBA, CL_UNORM_INT8, "f" },
    { "2d array r uint8", CL_MEM_OBJECT_IMAGE2D_ARRAY, CL_R, CL_UNSIGNED_INT8, "ui" },
    { "3d rgba float", CL_MEM_OBJECT_IMAGE3D, CL_RGBA, CL_FLOAT, "f" },
    { "3d rg sint32", CL_MEM_OBJECT_IMAGE3D, CL_RG, CL_SIGNED_INT32, "i" },
    { "2d depth float", CL_MEM_OBJECT_IMAGE2D, CL_DEPTH, CL_FLOAT, "f" },
    { "2d array depth unorm16", CL_MEM_OBJECT_IMAGE2D_ARRAY, CL_DEPTH, CL_UNORM_INT16, "f" },
};

/* The bytes of one channel of a type, and the value OpenCL C reads from
 * them (the bits of a float, or an integer). */
size_t round_trip_channel_bytes(cl_channel_type type)
{
    switch (type) {
    case CL_FLOAT: case CL_SIGNED_INT32: case CL_UNSIGNED_INT32: return 4;
    case CL_HALF_FLOAT: case CL_SNORM_INT16: case CL_UNORM_INT16: case CL_SIGNED_INT16: case CL_UNSIGNED_INT16:
        return 2;
    default: return 1;
    }
}

uint32_t round_trip_read_channel(cl_channel_type type, const uint8_t *b)
{
    uint32_t t = 0;
    memcpy(&t, b, round_trip_channel_bytes(type));
    auto bits = [](float f) {
        uint32_t u;
        memcpy(&u, &f, 4);
        return u;
    };
    switch (type) {
    case CL_UNORM_INT8: return bits((float)t / 255.0f);
    case CL_UNORM_INT16: return bits((float)t / 65535.0f);
    case CL_SNORM_INT16: return bits(std::max((float)(int16_t)t / 32767.0f, -1.0f));
    case CL_SIGNED_INT8: return (uint32_t)(int32_t)(int8_t)t;
    case CL_SIGNED_INT16: return (uint32_t)(int32_t)(int16_t)t;
    case CL_HALF_FLOAT: {
        /* The seeded halves are normal numbers or zero. */
        if ((t & 0x7FFF) == 0)
            return (t & 0x8000) << 16;
        return (t & 0x8000) << 16 | (((t >> 10) & 0x1F) + 112) << 23 | (t & 0x3FF) << 13;
    }
    default: return t;
    }
}

} // namespace

/* Images of every kind and of several orders and types make a round trip:
 * written from the host with clEnqueueWriteImage, read by a kernel without
 * a sampler at every texel, written by it to two write-only images (the
 * read-only image's attribute slot lies past theirs) and read back with
 * clEnqueueReadImage byte for byte; the values the kernel read equal the
 * host's decoding of the texels by OpenCL C's rules. */
TEST_F(opencl_compute, images_round_trip_through_reads_without_a_sampler)
{
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    for (const round_trip_case &c : round_trip_cases) {
        SCOPED_TRACE(c.name);
        const bool d1 = c.kind == CL_MEM_OBJECT_IMAGE1D, a1 = c.kind == CL_MEM_OBJECT_IMAGE1D_ARRAY;
        const bool a2 = c.kind == CL_MEM_OBJECT_IMAGE2D_ARRAY, d3 = c.kind == CL_MEM_OBJECT_IMAGE3D;
        const size_t region[3] = { d1 ? 7u : 5u, d1 ? 1u : a1 ? 3u : 4u, a2 || d3 ? 3u : 1u };
        const bool depth = c.order == CL_DEPTH, halves = c.suffix[0] == 'h';
        const std::string image = std::string(d1 ? "image1d" : a1 ? "image1d_array" : a2 ? "image2d_array"
                                              : d3 ? "image3d" : "image2d") + (depth ? "_depth_t" : "_t");
        const char *coord = d1 ? "x" : a1 || !(a2 || d3) ? "(int2)(x, y)" : "(int4)(x, y, z, 0)";
        const char *value = depth    ? "float"
                            : halves ? "half4"
                            : c.suffix[0] == 'f' ? "float4" : c.suffix[0] == 'i' ? "int4" : "uint4";
        const std::string source = std::string(d3 ? "#pragma OPENCL EXTENSION cl_khr_3d_image_writes : enable\n"
                                               : halves ? "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
                                                        : "") +
                                   "kernel void t(read_only " + image + " src, write_only " + image +
                                   " dst, write_only " + image + " copy, global " + value +
                                   " *out)\n{ int x = get_global_id(0), y = get_global_id(1), z = get_global_id(2);\n"
                                   "  " + value + " v = read_image" + c.suffix + "(src, " + coord + ");\n"
                                   "  write_image" + c.suffix + "(dst, " + coord + ", v);\n  write_image" + c.suffix +
                                   "(copy, " + coord + ", v);\n"
                                   "  out[(z * get_global_size(1) + y) * get_global_size(0) + x] = v; }\n";
        std::string log;
        /* Depth images are OpenCL C 2.0's. */
        ASSERT_TRUE(make_kernel(source.c_str(), "t", depth ? "-cl-std=CL2.0" : "", log)) << log;
        const std::vector<int> order = reference_channels(c.order);
        /* The words the kernel stores per texel: four, a depth's one, or
         * four halves in two. */
        const size_t lanes = depth ? 1 : halves ? 2 : 4;
        const size_t size = round_trip_channel_bytes(c.type), texel = size * order.size();
        const size_t n = region[0] * region[1] * region[2];
        std::vector<uint8_t> bytes(n * texel);
        for (size_t i = 0; i < bytes.size(); i += size) {
            uint32_t v = (uint32_t)random();
            if (c.type == CL_FLOAT) {
                const float f = std::uniform_real_distribution<float>(depth ? 0.0f : -4.0f, 4.0f)(random) /
                                (depth ? 4.0f : 1.0f);
                memcpy(&v, &f, 4);
            } else if (c.type == CL_HALF_FLOAT) {
                v = (v & 0x83FF) | (((v >> 16) % 30 + 1) << 10); /* a normal half */
            } else if (c.type == CL_SNORM_INT16 && (uint16_t)v == 0x8000) {
                v = 0x8001; /* -32768 reads as -1.0 too, and writes back as -32767 */
            }
            memcpy(&bytes[i], &v, size);
        }
        const cl_image_format format = { c.order, c.type };
        cl_image_desc desc = {};
        desc.image_type = c.kind;
        desc.image_width = region[0];
        desc.image_height = d1 || a1 ? 0 : region[1];
        desc.image_depth = d3 ? region[2] : 0;
        desc.image_array_size = a1 ? region[1] : a2 ? region[2] : 0;
        cl_int err = 1;
        cl_mem images[3];
        for (int i = 0; i < 3; ++i) {
            images[i] = clCreateImage(context, i ? CL_MEM_WRITE_ONLY : CL_MEM_READ_ONLY, &format, &desc, nullptr,
                                      &err);
            ASSERT_EQ(err, CL_SUCCESS);
            buffers.push_back(images[i]);
            ASSERT_EQ(clSetKernelArg(kernel, (cl_uint)i, sizeof(cl_mem), &images[i]), CL_SUCCESS);
        }
        const size_t origin[3] = { 0, 0, 0 };
        ASSERT_EQ(clEnqueueWriteImage(queue, images[0], CL_TRUE, origin, region, 0, 0, bytes.data(), 0, nullptr,
                                      nullptr),
                  CL_SUCCESS);
        std::vector<uint32_t> out(lanes * n, 0xDEADBEEFu);
        cl_mem mo = buffer_of(out.data(), out.size() * 4);
        ASSERT_EQ(clSetKernelArg(kernel, 3, sizeof(cl_mem), &mo), CL_SUCCESS);
        run_nd(3, region, nullptr);
        read(mo, out.data(), out.size() * 4);
        const bool integer = c.suffix[0] == 'i' || c.suffix[0] == 'u';
        const uint32_t one = integer ? 1u : 0x3F800000u;
        for (size_t t = 0; t < n; ++t) {
            uint32_t expected[4] = { 0, 0, 0, one };
            for (size_t ch = 0; ch < order.size(); ++ch)
                expected[order[ch]] = round_trip_read_channel(c.type, &bytes[t * texel + ch * size]);
            if (c.order == CL_LUMINANCE || c.order == CL_INTENSITY)
                expected[1] = expected[2] = expected[0];
            if (c.order == CL_INTENSITY)
                expected[3] = expected[0];
            if (halves) {
                /* The seeded halves convert back exactly; alpha 1 is 0x3C00. */
                for (int k = 0; k < 2; ++k) {
                    uint16_t h[2];
                    for (int i = 0; i < 2; ++i)
                        memcpy(&h[i], &bytes[t * texel + (size_t)(2 * k + i) * size], 2);
                    expected[k] = h[0] | (uint32_t)h[1] << 16;
                }
            }
            for (size_t k = 0; k < lanes; ++k)
                ASSERT_EQ(out[lanes * t + k], expected[k]) << "texel " << t << ", component " << k;
        }
        for (int i = 1; i < 3; ++i) {
            std::vector<uint8_t> back(bytes.size(), 0xA5);
            ASSERT_EQ(clEnqueueReadImage(queue, images[i], CL_TRUE, origin, region, 0, 0, back.data(), 0, nullptr,
                                         nullptr),
                      CL_SUCCESS);
            for (size_t b = 0; b < bytes.size(); ++b)
                ASSERT_EQ(back[b], bytes[b]) << "image " << i << ", texel " << b / texel << ", byte " << b % texel;
        }
        EXPECT_EQ(clReleaseKernel(kernel), CL_SUCCESS);
        kernel = nullptr;
        EXPECT_EQ(clReleaseProgram(program), CL_SUCCESS);
        program = nullptr;
    }
}

/* A write past the image's last column faults the job: the event reports
 * an error and no texel changes, not even the ones inside the image. */
TEST_F(opencl_compute, an_image_write_outside_the_image_faults_and_writes_nothing)
{
    /* The job faults on purpose. */
    zuno_test_allow_gpu_faults();
    const char source[] = "kernel void w(write_only image2d_t image)\n"
                          "{ int x = get_global_id(0), y = get_global_id(1);\n"
                          "  write_imageui(image, (int2)(x + 1, y), (uint4)(x, y, 7, 9)); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "w", "", log)) << log;
    const size_t width = 4, height = 2;
    std::vector<uint8_t> before(width * height * 4, 0x5A);
    const cl_image_format format = { CL_RGBA, CL_UNSIGNED_INT8 };
    cl_image_desc desc = {};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = width;
    desc.image_height = height;
    cl_int err = 1;
    cl_mem image = clCreateImage(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, &format, &desc, before.data(), &err);
    ASSERT_EQ(err, CL_SUCCESS);
    buffers.push_back(image);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &image), CL_SUCCESS);
    const size_t global[2] = { width, height };
    cl_event done = nullptr;
    ASSERT_EQ(clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, nullptr, 0, nullptr, &done), CL_SUCCESS);
    EXPECT_EQ(clFinish(queue), CL_OUT_OF_RESOURCES);
    cl_int status = CL_COMPLETE;
    ASSERT_EQ(clGetEventInfo(done, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr), CL_SUCCESS);
    EXPECT_LT(status, 0);
    EXPECT_EQ(clReleaseEvent(done), CL_SUCCESS);
    char message[256] = "";
    zuno_sim_last_clause_message(message, sizeof(message));
    EXPECT_NE(strstr(message, "outside the image"), nullptr) << message;
    /* The faulted queue fails what follows: a second one reads back. */
    cl_command_queue reader = clCreateCommandQueue(context, device, 0, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    std::vector<uint8_t> after(before.size(), 0);
    const size_t origin[3] = { 0, 0, 0 }, region[3] = { width, height, 1 };
    EXPECT_EQ(clEnqueueReadImage(reader, image, CL_TRUE, origin, region, 0, 0, after.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(clReleaseCommandQueue(reader), CL_SUCCESS);
    EXPECT_EQ(after, before);
}

/* Every image kind a kernel can write: each texel gets its own
 * coordinates, so a texel written to the wrong row, slice or layer (or
 * not at all) shows in the bytes read back. */
TEST_F(opencl_compute, image_writes_reach_every_row_slice_and_layer)
{
    struct kind_case {
        const char *type;
        const char *coordinates;
        cl_mem_object_type object;
        size_t size[3]; /* the image's width, height and depth or layers */
    };
    const kind_case cases[] = {
        { "image1d_t", "x", CL_MEM_OBJECT_IMAGE1D, { 7, 1, 1 } },
        { "image1d_array_t", "(int2)(x, y)", CL_MEM_OBJECT_IMAGE1D_ARRAY, { 5, 3, 1 } },
        { "image2d_t", "(int2)(x, y)", CL_MEM_OBJECT_IMAGE2D, { 5, 3, 1 } },
        { "image2d_array_t", "(int4)(x, y, z, 0)", CL_MEM_OBJECT_IMAGE2D_ARRAY, { 3, 2, 4 } },
        { "image3d_t", "(int4)(x, y, z, 0)", CL_MEM_OBJECT_IMAGE3D, { 3, 2, 4 } },
    };
    for (const kind_case &c : cases) {
        SCOPED_TRACE(c.type);
        const std::string source = std::string(c.object == CL_MEM_OBJECT_IMAGE3D
                                                   ? "#pragma OPENCL EXTENSION cl_khr_3d_image_writes : enable\n"
                                                   : "") +
                                   "kernel void w(write_only " + c.type +
                                   " image)\n{ int x = get_global_id(0), y = get_global_id(1), z = get_global_id(2);\n"
                                   "  write_imageui(image, " + c.coordinates + ", (uint4)(x, y, z, 200)); }\n";
        std::string log;
        ASSERT_TRUE(make_kernel(source.c_str(), "w", "", log)) << log;
        const cl_image_format format = { CL_RGBA, CL_UNSIGNED_INT8 };
        cl_image_desc desc = {};
        desc.image_type = c.object;
        desc.image_width = c.size[0];
        if (c.object == CL_MEM_OBJECT_IMAGE1D_ARRAY)
            desc.image_array_size = c.size[1];
        else if (c.object != CL_MEM_OBJECT_IMAGE1D)
            desc.image_height = c.size[1];
        if (c.object == CL_MEM_OBJECT_IMAGE2D_ARRAY)
            desc.image_array_size = c.size[2];
        else if (c.object == CL_MEM_OBJECT_IMAGE3D)
            desc.image_depth = c.size[2];
        cl_int err = 1;
        cl_mem image = clCreateImage(context, CL_MEM_WRITE_ONLY, &format, &desc, nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        buffers.push_back(image);
        ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &image), CL_SUCCESS);
        run_nd(3, c.size, nullptr);
        const size_t n = c.size[0] * c.size[1] * c.size[2];
        std::vector<uint8_t> texels(4 * n, 0), expected;
        for (size_t z = 0; z < c.size[2]; ++z)
            for (size_t y = 0; y < c.size[1]; ++y)
                for (size_t x = 0; x < c.size[0]; ++x)
                    expected.insert(expected.end(), { (uint8_t)x, (uint8_t)y, (uint8_t)z, 200 });
        const size_t origin[3] = { 0, 0, 0 };
        ASSERT_EQ(clEnqueueReadImage(queue, image, CL_TRUE, origin, c.size, 0, 0, texels.data(), 0, nullptr, nullptr),
                  CL_SUCCESS);
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(texels[i], expected[i]) << "texel " << i / 4 << ", byte " << i % 4;
        EXPECT_EQ(clReleaseKernel(kernel), CL_SUCCESS);
        kernel = nullptr;
        EXPECT_EQ(clReleaseProgram(program), CL_SUCCESS);
        program = nullptr;
    }
}

/* Every image query of each kind and access, read on the simulated GPU:
 * each kernel takes two read-only images and a write-only one of the same
 * kind, of different sizes and formats, so a query that reads another
 * image's record (or the wrong table) shows. */
TEST_F(opencl_compute, image_queries_return_what_the_host_created)
{
    struct kind_case {
        const char *type;
        cl_mem_object_type object;
        int dim;     /* components of get_image_dim: 0 for none, 2 or 4 */
        bool height; /* get_image_height */
        bool depth;  /* get_image_depth */
        bool array;  /* get_image_array_size */
    };
    const kind_case kinds[] = {
        { "image1d_t", CL_MEM_OBJECT_IMAGE1D, 0, false, false, false },
        { "image1d_array_t", CL_MEM_OBJECT_IMAGE1D_ARRAY, 0, false, false, true },
        { "image2d_t", CL_MEM_OBJECT_IMAGE2D, 2, true, false, false },
        { "image2d_array_t", CL_MEM_OBJECT_IMAGE2D_ARRAY, 2, true, false, true },
        { "image3d_t", CL_MEM_OBJECT_IMAGE3D, 4, true, true, false },
    };
    struct image_case {
        const char *access;
        cl_mem_flags flags;
        cl_image_format format;
        size_t width, height, depth; /* layers in the height (1D) or depth (2D) of arrays */
    };
    const image_case images[] = {
        { "read_only", CL_MEM_READ_ONLY, { CL_BGRA, CL_UNORM_INT8 }, 9, 5, 3 },
        { "write_only", CL_MEM_WRITE_ONLY, { CL_RGBA, CL_FLOAT }, 6, 7, 4 },
        { "read_only", CL_MEM_READ_ONLY, { CL_RGBA, CL_SIGNED_INT16 }, 3, 2, 6 },
    };
    const size_t fields = 10; /* width, height, depth, array size, dim x y z w, order, data type */
    for (const kind_case &k : kinds) {
        SCOPED_TRACE(k.type);
        std::string source = "#pragma OPENCL EXTENSION cl_khr_3d_image_writes : enable\nkernel void q(global int *out";
        for (size_t i = 0; i < 3; ++i)
            source += std::string(", ") + images[i].access + " " + k.type + " i" + std::to_string(i);
        source += ")\n{\n";
        for (size_t i = 0; i < 3; ++i) {
            const std::string image = "i" + std::to_string(i), at = "out[" + std::to_string(fields * i) + " + ";
            source += "  " + at + "0] = get_image_width(" + image + ");\n";
            if (k.height)
                source += "  " + at + "1] = get_image_height(" + image + ");\n";
            if (k.depth)
                source += "  " + at + "2] = get_image_depth(" + image + ");\n";
            if (k.array)
                source += "  " + at + "3] = (int)get_image_array_size(" + image + ");\n";
            if (k.dim == 2)
                source += "  { int2 d = get_image_dim(" + image + "); " + at + "4] = d.x; " + at + "5] = d.y; }\n";
            if (k.dim == 4)
                source += "  { int4 d = get_image_dim(" + image + "); " + at + "4] = d.x; " + at + "5] = d.y; " +
                          at + "6] = d.z; " + at + "7] = d.w; }\n";
            source += "  " + at + "8] = get_image_channel_order(" + image + ");\n";
            source += "  " + at + "9] = get_image_channel_data_type(" + image + ");\n";
        }
        source += "}\n";
        std::string log;
        ASSERT_TRUE(make_kernel(source.c_str(), "q", "", log)) << source << log;
        std::vector<int32_t> expected(3 * fields, -1);
        for (size_t i = 0; i < 3; ++i) {
            const image_case &c = images[i];
            cl_image_desc desc = {};
            desc.image_type = k.object;
            desc.image_width = c.width;
            size_t height = 1, depth = 1;
            if (k.object == CL_MEM_OBJECT_IMAGE1D_ARRAY) {
                desc.image_array_size = c.height;
            } else if (k.object != CL_MEM_OBJECT_IMAGE1D) {
                desc.image_height = height = c.height;
                if (k.object == CL_MEM_OBJECT_IMAGE2D_ARRAY)
                    desc.image_array_size = c.depth;
                else if (k.object == CL_MEM_OBJECT_IMAGE3D)
                    desc.image_depth = depth = c.depth;
            }
            cl_int err = 1;
            cl_mem image = clCreateImage(context, c.flags, &c.format, &desc, nullptr, &err);
            ASSERT_EQ(err, CL_SUCCESS) << i;
            buffers.push_back(image);
            ASSERT_EQ(clSetKernelArg(kernel, (cl_uint)i + 1, sizeof(cl_mem), &image), CL_SUCCESS);
            int32_t *want = &expected[fields * i];
            want[0] = (int32_t)c.width;
            if (k.height)
                want[1] = (int32_t)height;
            if (k.depth)
                want[2] = (int32_t)depth;
            if (k.array)
                want[3] = (int32_t)(k.object == CL_MEM_OBJECT_IMAGE1D_ARRAY ? c.height : c.depth);
            if (k.dim) {
                want[4] = (int32_t)c.width;
                want[5] = (int32_t)height;
            }
            if (k.dim == 4) {
                want[6] = (int32_t)depth;
                want[7] = 0;
            }
            want[8] = (int32_t)c.format.image_channel_order;
            want[9] = (int32_t)c.format.image_channel_data_type;
        }
        std::vector<int32_t> out(3 * fields, -1);
        cl_mem mo = buffer_of(out.data(), out.size() * 4);
        ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mo), CL_SUCCESS);
        run(1, 1);
        read(mo, out.data(), out.size() * 4);
        for (size_t f = 0; f < out.size(); ++f)
            EXPECT_EQ(out[f], expected[f]) << "image " << f / fields << ", field " << f % fields;
        release_program();
    }
}

/* Sampled reads of a 2D image array, each texel (x, y, layer, 77), at
 * float coordinates: the layer coordinate rounds to the nearest layer and
 * clamps to the array (the reads ask the image its array size), so every
 * read finds the texel of the layer OpenCL C names. */
TEST_F(opencl_compute, image_array_reads_find_their_layer)
{
    struct layer_case {
        const char *coordinate; /* the layer coordinate, of the item's layer z */
        int offset;             /* the layer it names, before clamping: z + offset, or `offset` when fixed */
        bool fixed;
    };
    const layer_case layers[] = {
        { "z", 0, false },         { "z + 0.4f", 0, false }, { "z + 0.6f", 1, false },
        { "z - 0.6f", -1, false }, { "99.0f", 99, true },    { "-3.0f", -3, true },
    };
    const size_t reads = sizeof(layers) / sizeof(layers[0]);
    std::string source = "kernel void r(read_only image2d_array_t im, sampler_t s, global uint4 *out)\n"
                         "{ int x = get_global_id(0), y = get_global_id(1), z = get_global_id(2);\n"
                         "  int i = " + std::to_string(reads) +
                         " * (x + (int)get_global_size(0) * (y + (int)get_global_size(1) * z));\n";
    for (size_t r = 0; r < reads; ++r)
        source += "  out[i + " + std::to_string(r) + "] = read_imageui(im, s, (float4)(x + 0.5f, y + 0.5f, " +
                  layers[r].coordinate + ", 0.0f));\n";
    source += "}\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source.c_str(), "r", "", log)) << log;
    const size_t size[3] = { 5, 3, 4 };
    std::vector<uint8_t> texels;
    for (size_t z = 0; z < size[2]; ++z)
        for (size_t y = 0; y < size[1]; ++y)
            for (size_t x = 0; x < size[0]; ++x)
                texels.insert(texels.end(), { (uint8_t)x, (uint8_t)y, (uint8_t)z, 77 });
    const cl_image_format format = { CL_RGBA, CL_UNSIGNED_INT8 };
    cl_image_desc desc = {};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D_ARRAY;
    desc.image_width = size[0];
    desc.image_height = size[1];
    desc.image_array_size = size[2];
    cl_int err = 1;
    cl_mem image = clCreateImage(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, &format, &desc, texels.data(), &err);
    ASSERT_EQ(err, CL_SUCCESS);
    buffers.push_back(image);
    cl_sampler sampler = clCreateSampler(context, CL_FALSE, CL_ADDRESS_CLAMP_TO_EDGE, CL_FILTER_NEAREST, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    const size_t n = size[0] * size[1] * size[2];
    std::vector<uint32_t> out(4 * reads * n, 0xDEADBEEFu);
    cl_mem mo = buffer_of(out.data(), out.size() * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &image), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_sampler), &sampler), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(cl_mem), &mo), CL_SUCCESS);
    run_nd(3, size, nullptr);
    read(mo, out.data(), out.size() * 4);
    EXPECT_EQ(clReleaseSampler(sampler), CL_SUCCESS);
    for (size_t t = 0; t < n; ++t) {
        const int x = (int)(t % size[0]), y = (int)(t / size[0] % size[1]), z = (int)(t / (size[0] * size[1]));
        for (size_t r = 0; r < reads; ++r) {
            const int named = layers[r].fixed ? layers[r].offset : z + layers[r].offset;
            const int layer = std::min(std::max(named, 0), (int)size[2] - 1);
            const uint32_t want[4] = { (uint32_t)x, (uint32_t)y, (uint32_t)layer, 77 };
            for (uint32_t ch = 0; ch < 4; ++ch)
                EXPECT_EQ(out[4 * (reads * t + r) + ch], want[ch])
                    << "layer " << layers[r].coordinate << ", texel " << t << ", channel " << ch;
        }
    }
}

/* Uniform data read at a run-time offset: a by-value struct argument
 * indexed by a loaded value goes through the uniform-buffer load (its
 * bytes are not all in the fast-access uniforms); every element exact. */
TEST_F(opencl_compute, indexed_uniform_arguments_are_exact)
{
    const char source[] = "typedef struct { int a[8]; float f[4]; short h[6]; } S;\n"
                          "kernel void k(S s, global const int *in, global int *out)\n"
                          "{ size_t i = get_global_id(0); int j = in[i];\n"
                          "  out[i] = s.a[j & 7] * 1000 + (int)s.f[(j >> 3) & 3] * 10 + s.h[j % 6]; }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
    struct S {
        int32_t a[8];
        float f[4];
        int16_t h[6];
    } s;
    static_assert(sizeof(S) == 60, "the kernel's layout");
    for (int k = 0; k < 8; ++k)
        s.a[k] = 3 * k - 7;
    for (int k = 0; k < 4; ++k)
        s.f[k] = 1.5f * float(k) + 2.0f;
    for (int k = 0; k < 6; ++k)
        s.h[k] = int16_t(-k * 5 + 1);
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const size_t n = 256;
    std::vector<int32_t> in(n), out(n, -1);
    for (int32_t &v : in)
        v = int32_t(random() & 0xFFFF);
    cl_mem mi = buffer_of(in.data(), n * 4), mo = buffer_of(out.data(), n * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(s), &s), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mi), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(cl_mem), &mo), CL_SUCCESS);
    run(n, 32);
    read(mo, out.data(), n * 4);
    for (size_t i = 0; i < n; ++i) {
        const int32_t j = in[i];
        ASSERT_EQ(out[i], s.a[j & 7] * 1000 + int32_t(s.f[(j >> 3) & 3]) * 10 + s.h[j % 6]) << "element " << i;
    }
}

/* A `__constant` array argument indexed by loaded values: every element
 * exact. */
TEST_F(opencl_compute, constant_arguments_are_indexed_exactly)
{
    const char source[] = "kernel void k(__constant int *c, global const int *in, global int *out)\n"
                          "{ size_t i = get_global_id(0); int j = in[i]; out[i] = c[j & 31] * 3 - c[(j >> 5) & 31]; }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const size_t n = 128;
    std::vector<int32_t> c(32), in(n), out(n, -1);
    for (int32_t &v : c)
        v = int32_t(random() % 100000);
    for (int32_t &v : in)
        v = int32_t(random() & 0x3FF);
    cl_mem mc = buffer_of(c.data(), c.size() * 4), mi = buffer_of(in.data(), n * 4), mo = buffer_of(out.data(), n * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mc), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mi), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(cl_mem), &mo), CL_SUCCESS);
    run(n, 16);
    read(mo, out.data(), n * 4);
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(out[i], c[in[i] & 31] * 3 - c[(in[i] >> 5) & 31]) << "element " << i;
}

/* A uniform read past its buffer (an index far beyond a by-value array)
 * faults the job on the simulator: no element is written and the load is
 * named. */
TEST_F(opencl_compute, uniform_reads_past_their_buffer_fault_the_job)
{
    /* The job faults on purpose. */
    zuno_test_allow_gpu_faults();
    const char source[] = "typedef struct { int a[4]; } S;\n"
                          "kernel void k(S s, global const int *in, global int *out)\n"
                          "{ size_t i = get_global_id(0); out[i] = s.a[in[i]]; }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
    const int32_t s[4] = { 1, 2, 3, 4 };
    const size_t n = 16;
    std::vector<int32_t> in(n, 2), out(n, -1);
    in[5] = 1 << 20;
    cl_mem mi = buffer_of(in.data(), n * 4), mo = buffer_of(out.data(), n * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(s), s), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mi), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(cl_mem), &mo), CL_SUCCESS);
    const size_t global[1] = { n };
    ASSERT_EQ(clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clFinish(queue), CL_OUT_OF_RESOURCES);
    char message[256] = "";
    zuno_sim_last_clause_message(message, sizeof(message));
    EXPECT_STREQ(message, "a uniform-buffer load outside its buffer");
    /* Read on a queue of its own: the failed command ends the first. */
    cl_int err = 1;
    cl_command_queue reader = clCreateCommandQueue(context, device, 0, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(clEnqueueReadBuffer(reader, mo, CL_TRUE, 0, n * 4, out.data(), 0, nullptr, nullptr), CL_SUCCESS);
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(out[i], -1) << "element " << i;
    EXPECT_EQ(clReleaseCommandQueue(reader), CL_SUCCESS);
}

/* A program-scope `__constant` table indexed by loaded values: the code
 * holds the table's address as a constant relative to the clause, which
 * the GPU resolves against the code's address; every element exact, in
 * OpenCL C 1.2 and 2.0 builds. */
TEST_F(opencl_compute, program_scope_constant_tables_are_exact)
{
    const char source[] = "__constant int table[8] = { 3, -1, 4, 1, -5, 9, 2, 6 };\n"
                          "__constant short pairs[4][2] = { { 7, 8 }, { -9, 10 }, { 11, 12 }, { 13, -14 } };\n"
                          "kernel void k(global const int *in, global int *out)\n"
                          "{ size_t i = get_global_id(0); int j = in[i];\n"
                          "  out[i] = table[j & 7] * 100 + pairs[(j >> 3) & 3][(j >> 5) & 1]; }\n";
    const int32_t table[8] = { 3, -1, 4, 1, -5, 9, 2, 6 };
    const int16_t pairs[4][2] = { { 7, 8 }, { -9, 10 }, { 11, 12 }, { 13, -14 } };
    for (const char *options : { "", "-cl-std=CL2.0" }) {
        SCOPED_TRACE(options);
        std::string log;
        ASSERT_TRUE(make_kernel(source, "k", options, log)) << log;
        const size_t n = 64;
        std::vector<int32_t> in(n), out(n, -1);
        for (size_t i = 0; i < n; ++i)
            in[i] = int32_t(i * 37 + 5);
        cl_mem mi = buffer_of(in.data(), n * 4), mo = buffer_of(out.data(), n * 4);
        ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mi), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mo), CL_SUCCESS);
        run(n, 16);
        read(mo, out.data(), n * 4);
        for (size_t i = 0; i < n; ++i) {
            const int32_t j = in[i];
            ASSERT_EQ(out[i], table[j & 7] * 100 + pairs[(j >> 3) & 3][(j >> 5) & 1]) << "element " << i;
        }
        ASSERT_EQ(clReleaseKernel(kernel), CL_SUCCESS);
        kernel = nullptr;
        ASSERT_EQ(clReleaseProgram(program), CL_SUCCESS);
        program = nullptr;
    }
}

/* Float uniform data read at a run-time offset, one float and a float4 at
 * a time: the loads carry the bits unchanged (negative zero, a subnormal,
 * an infinity among them), so every element is exact. */
TEST_F(opencl_compute, indexed_float_uniform_arguments_are_exact)
{
    const char source[] = "typedef struct { float f[8]; float4 v[4]; } S;\n"
                          "kernel void k(S s, global const int *in, global float *out)\n"
                          "{ size_t i = get_global_id(0); int j = in[i];\n"
                          "  float4 v = s.v[(j >> 3) & 3];\n"
                          "  out[2 * i] = s.f[j & 7]; out[2 * i + 1] = (j & 64) ? v.w : v.y; }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
    struct S {
        float f[8];
        float v[4][4];
    } s;
    static_assert(sizeof(S) == 96, "the kernel's layout");
    const float f[8] = { -0.0f, 1.0e-40f, 3.25f, -7.5e8f, INFINITY, 0.1f, -1.0f, 65504.0f };
    memcpy(s.f, f, sizeof(f));
    for (int k = 0; k < 16; ++k)
        s.v[k / 4][k % 4] = float(k) * -0.375f + 1.0e-3f;
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const size_t n = 128;
    std::vector<int32_t> in(n);
    std::vector<float> out(2 * n, 42.0f);
    for (int32_t &v : in)
        v = int32_t(random() & 0xFFFF);
    cl_mem mi = buffer_of(in.data(), n * 4), mo = buffer_of(out.data(), 2 * n * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(s), &s), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mi), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(cl_mem), &mo), CL_SUCCESS);
    run(n, 32);
    read(mo, out.data(), 2 * n * 4);
    auto bits = [](float x) {
        uint32_t b;
        memcpy(&b, &x, 4);
        return b;
    };
    for (size_t i = 0; i < n; ++i) {
        const int32_t j = in[i];
        const float *v = s.v[(j >> 3) & 3];
        ASSERT_EQ(bits(out[2 * i]), bits(s.f[j & 7])) << "element " << i;
        ASSERT_EQ(bits(out[2 * i + 1]), bits((j & 64) ? v[3] : v[1])) << "element " << i;
    }
}

namespace {

/* A math builtin on the GPU against a double-precision host reference:
 * its OpenCL bound in ulps and the bit patterns its inputs are drawn from
 * (uniformly, either sign when `either_sign`). */
struct math_case {
    const char *name;
    const char *call; /* in x and y */
    double (*reference)(double x, double y);
    double bound;
    uint32_t low, high;
    bool either_sign;
};

/* The error of `got` in ulps of the binary32 value nearest `exact`
 * (denormal ulps below the normal range); NaN, infinite and zero results
 * must match exactly, a zero's sign included. */
double ulp_error(float got, double exact)
{
    if (std::isnan(exact))
        return std::isnan(got) ? 0 : INFINITY;
    if (std::isnan(got))
        return INFINITY;
    if (std::isinf(exact) || std::fabs(exact) > 3.4028234663852886e38 || exact == 0 || std::isinf(got))
        return (got == (float)exact && std::signbit(got) == std::signbit(exact)) ? 0 : INFINITY;
    int e = 0;
    std::frexp(exact, &e);
    return std::fabs((double)got - exact) / std::ldexp(1.0, std::max(e - 24, -149));
}

/* sin(pi x) and cos(pi x) with x reduced exactly modulo 2 first, so that
 * large arguments keep their value; the zeros come out exact (sinpi's with
 * x's sign, cospi's positive). */
double sinpi_reference(double x)
{
    if (std::isinf(x) || std::isnan(x))
        return NAN;
    const double r = std::fmod(x, 2.0);
    return r == std::trunc(r) ? std::copysign(0.0, x) : std::sin(M_PI * r);
}

double cospi_reference(double x)
{
    if (std::isinf(x) || std::isnan(x))
        return NAN;
    const double r = std::fabs(std::fmod(x, 2.0));
    if (r == 0.5 || r == 1.5)
        return 0.0;
    return r == std::trunc(r) ? (r == 0 ? 1.0 : -1.0) : std::cos(M_PI * r);
}

} // namespace

/* Math builtins on the GPU, each over its special values and a seeded
 * sample of its domain: the worst error stays within the OpenCL bound,
 * and NaN, infinities and signed zeros come out exactly. Built with
 * `options`; with `flushed`, denormal inputs are left out and a result
 * below the normal range may also be a zero of its sign. */
class opencl_math : public opencl_compute {
protected:
    void expect_within_bounds(std::initializer_list<math_case> cases, const char *options, bool flushed)
    {
        const float all_specials[] = { 0.0f, -0.0f, INFINITY, -INFINITY, NAN, 1.0f, -1.0f, 0.5f, -0.5f, 2.0f, 4.0f,
                                       0x1p-149f, 0x1p-126f, 0x1.fffffep127f, 1e-30f, 0.999999f, 100.0f };
        std::vector<float> specials;
        for (float f : all_specials)
            if (!flushed || std::fpclassify(f) != FP_SUBNORMAL)
                specials.push_back(f);
        const size_t sampled = 512;
        const uint32_t seed = test_seed();
        for (const math_case &mc : cases) {
            SCOPED_TRACE(testing::Message() << mc.name << " " << options << ", seed " << seed);
            release_program();
            const std::string source =
                std::string("kernel void math(global const float *a, global const float *b, "
                            "global float *c)\n{ size_t i = get_global_id(0); float x = a[i], "
                            "y = b[i]; c[i] = ") +
                mc.call + "; }\n";
            std::string log;
            ASSERT_TRUE(make_kernel(source.c_str(), "math", options, log)) << log;
            /* Every pair of specials (the one-argument functions read x
             * only), then the sample. */
            std::mt19937 random(seed ^ (uint32_t)std::hash<std::string>()(mc.name));
            std::uniform_int_distribution<uint32_t> pattern(flushed ? std::max(mc.low, 0x00800000u) : mc.low,
                                                            mc.high);
            auto draw = [&]() {
                const uint32_t sign = mc.either_sign && (random() & 1) ? 0x80000000u : 0u;
                return as_float((int32_t)(pattern(random) | sign));
            };
            std::vector<float> a, b;
            for (float x : specials)
                for (float y : specials) {
                    a.push_back(x);
                    b.push_back(y);
                }
            for (size_t i = 0; i < sampled; ++i) {
                a.push_back(draw());
                b.push_back(draw());
            }
            const size_t n = a.size();
            std::vector<float> c(n, -1.0f);
            run_elementwise(a.data(), b.data(), c.data(), n);
            if (HasFatalFailure())
                return;
            double worst = 0;
            size_t worst_at = 0;
            for (size_t i = 0; i < n; ++i) {
                const double exact = mc.reference(a[i], b[i]);
                double err = ulp_error(c[i], exact);
                if (flushed && std::fabs(exact) < 0x1p-126 && c[i] == 0 && std::signbit(c[i]) == std::signbit(exact))
                    err = 0;
                if (!(err <= worst)) {
                    worst = err;
                    worst_at = i;
                }
            }
            EXPECT_LE(worst, mc.bound) << "worst at " << mc.name << "(" << a[worst_at] << ", " << b[worst_at]
                                       << ") = " << c[worst_at] << " (" << std::hexfloat << c[worst_at]
                                       << "), exact " << mc.reference(a[worst_at], b[worst_at])
                                       << std::defaultfloat;
        }
    }
};

/* The functions the compiler gives the GPU's own sequences. */
TEST_F(opencl_math, math_builtins_meet_their_ulp_bounds)
{
    expect_within_bounds(
        {
            { "sqrt", "sqrt(x)", [](double x, double) { return std::sqrt(x); }, 3, 0, 0x7f7fffffu, false },
            { "rsqrt", "rsqrt(x)", [](double x, double) { return 1 / std::sqrt(x); }, 2, 0, 0x7f7fffffu, false },
            { "acosh", "acosh(x)", [](double x, double) { return std::acosh(x); }, 4, 0x3f800000u, 0x7f7fffffu,
              false },
            { "acos", "acos(x)", [](double x, double) { return std::acos(x); }, 4, 0, 0x3f800000u, true },
            { "asin", "asin(x)", [](double x, double) { return std::asin(x); }, 4, 0, 0x3f800000u, true },
            { "atan", "atan(x)", [](double x, double) { return std::atan(x); }, 5, 0, 0x7f7fffffu, true },
            { "atan2", "atan2(y, x)", [](double x, double y) { return std::atan2(y, x); }, 6, 0, 0x7f7fffffu, true },
            { "cbrt", "cbrt(x)", [](double x, double) { return std::cbrt(x); }, 2, 0, 0x7f7fffffu, true },
            { "expm1", "expm1(x)", [](double x, double) { return std::expm1(x); }, 3, 0, 0x7f7fffffu, true },
            { "tanh", "tanh(x)", [](double x, double) { return std::tanh(x); }, 5, 0, 0x7f7fffffu, true },
            { "sinpi", "sinpi(x)", [](double x, double) { return sinpi_reference(x); }, 4, 0, 0x7f7fffffu, true },
            { "cospi", "cospi(x)", [](double x, double) { return cospi_reference(x); }, 4, 0, 0x7f7fffffu, true },
        },
        "-cl-std=CL2.0", false);
}

/* The functions the builtin library's own bodies compute on the GPU, as
 * built and with denormals flushed (the bodies' exact products and sums
 * must not lose their low parts to the flush where the result is
 * normal). */
TEST_F(opencl_math, library_math_meets_its_bounds_with_and_without_denormals)
{
    for (bool flushed : { false, true })
        expect_within_bounds(
            {
                { "sin", "sin(x)", [](double x, double) { return std::sin(x); }, 4, 0, 0x7f7fffffu, true },
                { "cos", "cos(x)", [](double x, double) { return std::cos(x); }, 4, 0, 0x7f7fffffu, true },
                { "tan", "tan(x)", [](double x, double) { return std::tan(x); }, 5, 0, 0x7f7fffffu, true },
                { "tanpi", "tanpi(x)",
                  [](double x, double) { return sinpi_reference(x) / cospi_reference(x); }, 6, 0, 0x4b000000u,
                  true },
                { "acospi", "acospi(x)", [](double x, double) { return std::acos(x) / M_PI; }, 5, 0, 0x3f800000u,
                  true },
                { "asinpi", "asinpi(x)", [](double x, double) { return std::asin(x) / M_PI; }, 5, 0, 0x3f800000u,
                  true },
                { "atanpi", "atanpi(x)", [](double x, double) { return std::atan(x) / M_PI; }, 5, 0, 0x7f7fffffu,
                  true },
                { "atan2pi", "atan2pi(y, x)", [](double x, double y) { return std::atan2(y, x) / M_PI; }, 6, 0,
                  0x7f7fffffu, true },
                { "erf", "erf(x)", [](double x, double) { return std::erf(x); }, 16, 0, 0x41000000u, true },
                { "erfc", "erfc(x)", [](double x, double) { return std::erfc(x); }, 16, 0, 0x41300000u, true },
                { "tgamma", "tgamma(x)", [](double x, double) { return std::tgamma(x); }, 16, 0, 0x42100000u,
                  false },
                { "hypot", "hypot(x, y)", [](double x, double y) { return std::hypot(x, y); }, 4, 0, 0x7f7fffffu,
                  true },
                { "pown", "pown(x, 5)", [](double x, double) { return std::pow(x, 5); }, 16, 0, 0x7f7fffffu, true },
                { "rootn", "rootn(x, -3)", [](double x, double) { return 1 / std::cbrt(x); }, 16, 0, 0x7f7fffffu,
                  true },
                { "nextafter", "nextafter(x, y)",
                  [](double x, double y) { return (double)std::nextafter((float)x, (float)y); }, 0, 0, 0x7f7fffffu,
                  true },
                { "fmod", "fmod(x, y)", [](double x, double y) { return std::fmod(x, y); }, 0, 0, 0x7f7fffffu, true },
                { "remainder", "remainder(x, y)", [](double x, double y) { return std::remainder(x, y); }, 0, 0,
                  0x7f7fffffu, true },
            },
            flushed ? "-cl-std=CL2.0 -cl-denorms-are-zero" : "-cl-std=CL2.0", flushed);
}

/* sin and cos of one argument in one kernel, through sincos and through
 * the two calls: both results within 4 ulp, over multiples of pi/2 (where
 * the result is the reduction's remainder), the specials and a seeded
 * sample. The two share the argument reduction and each branches on the
 * quadrant, which is the shape that block placement once left with a PHI
 * in the middle of a block (the cosine lost the sine polynomial's leading
 * term). */
TEST_F(opencl_compute, sin_and_cos_of_one_argument_in_one_kernel)
{
    const char *const bodies[] = {
        "float k; s[i] = sincos(x[i], &k); c[i] = k;",
        "s[i] = sin(x[i]); c[i] = cos(x[i]);",
    };
    std::vector<float> x = { 0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.234567f, 7.0f, 8.0f, 1048576.0f, 16777216.0f,
                             1.329228e36f, INFINITY, -INFINITY, NAN };
    for (int k = 1; k <= 8; ++k)
        for (float sign : { 1.0f, -1.0f })
            x.push_back(sign * (float)(k * M_PI / 2));
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint32_t> pattern(0, 0x4b000000u); /* |x| below 2^23 */
    for (int i = 0; i < 256; ++i)
        x.push_back(as_float((int32_t)(pattern(random) | (random() & 0x80000000u))));
    const size_t n = x.size();
    for (const char *body : bodies) {
        SCOPED_TRACE(testing::Message() << body << ", seed " << seed);
        release_program();
        const std::string source =
            std::string("kernel void trig(global const float *x, global float *s, global float *c)\n"
                        "{ size_t i = get_global_id(0); ") +
            body + " }\n";
        std::string log;
        ASSERT_TRUE(make_kernel(source.c_str(), "trig", "-cl-std=CL2.0", log)) << log;
        std::vector<float> s(n, -2.0f), c(n, -2.0f);
        run_elementwise(x.data(), s.data(), c.data(), n, s.data());
        if (HasFatalFailure())
            return;
        for (size_t i = 0; i < n; ++i) {
            const bool finite = std::isfinite(x[i]);
            const double exact_sin = finite ? std::sin((double)x[i]) : NAN;
            const double exact_cos = finite ? std::cos((double)x[i]) : NAN;
            EXPECT_LE(ulp_error(s[i], exact_sin), 4) << "sin(" << std::hexfloat << x[i] << ") = " << s[i]
                                                     << ", exact " << exact_sin << std::defaultfloat;
            EXPECT_LE(ulp_error(c[i], exact_cos), 4) << "cos(" << std::hexfloat << x[i] << ") = " << c[i]
                                                     << ", exact " << exact_cos << std::defaultfloat;
        }
    }
}

namespace {

/* The value of a binary16 pattern (exact in double). */
double half_value(uint16_t h)
{
    const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
    const double v = e == 0 ? std::ldexp((double)m, -24)
                     : e == 31 ? (m ? NAN : INFINITY)
                               : std::ldexp((double)(m | 0x400), e - 25);
    return h & 0x8000 ? -v : v;
}

bool half_is_nan(uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff); }

/* A double rounded to the nearest binary16 pattern, ties to even. */
uint16_t half_of_double(double v)
{
    if (std::isnan(v))
        return 0x7e00;
    const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
    if (v == 0)
        return sign;
    if (std::isinf(v))
        return sign | 0x7c00;
    int e = 0;
    const uint64_t m = (uint64_t)std::ldexp(std::fabs(std::frexp(v, &e)), 53); /* |v| = m 2^(e-53) */
    int q = std::max(e - 11, -24); /* the quantum: 11 bits, or 2^-24 */
    const int shift = q - (e - 53);
    uint64_t r = shift >= 64 ? 0 : m >> shift;
    const uint64_t rest = shift >= 64 ? m : m & ((1ull << shift) - 1);
    const uint64_t halfway = shift >= 65 ? UINT64_MAX : 1ull << (shift - 1);
    if (rest > halfway || (rest == halfway && (r & 1)))
        ++r;
    if (r == 2048)
        r = 1024, ++q;
    if (q == -24 && r < 1024)
        return sign | (uint16_t)r;
    const int field = q + 25;
    return field >= 31 ? sign | 0x7c00 : sign | (uint16_t)(field << 10 | (uint16_t)(r - 1024));
}

/* fma of three halves rounded once to nearest even: the product is exact
 * in double and the sum is rounded to odd there (its error exact by the
 * two-sum), which a second rounding to 11 bits turns into the rounding of
 * the exact sum. */
uint16_t half_fma_reference(uint16_t x, uint16_t y, uint16_t z)
{
    const double p = half_value(x) * half_value(y), c = half_value(z);
    double s = p + c;
    if (std::isfinite(p) && std::isfinite(c)) {
        const double bb = s - p;
        const double error = (p - (s - bb)) + (c - bb);
        uint64_t bits = 0;
        memcpy(&bits, &s, 8);
        if (error != 0 && !(bits & 1))
            bits += (error > 0) == (s > 0) ? 1 : -1;
        memcpy(&s, &bits, 8);
    }
    return half_of_double(s);
}

/* nextafter on binary16 patterns. */
uint16_t half_nextafter_reference(uint16_t x, uint16_t y)
{
    if (half_is_nan(x) || half_is_nan(y))
        return 0x7e00;
    const double dx = half_value(x), dy = half_value(y);
    if (dx == dy)
        return y;
    if (dx == 0)
        return dy > 0 ? 0x0001 : 0x8001;
    return (dx < dy) == (dx > 0) ? (uint16_t)(x + 1) : (uint16_t)(x - 1);
}

} // namespace

/* The half functions that work on half itself, on the GPU: fma rounded
 * once (the compiler makes it the GPU's fused half multiply-add; the
 * product and sum exact, then one rounding, denormal results included),
 * the library's nextafter stepping the half's bits and its nan with the
 * payload, over the specials of every kind, pairs of them, a seeded
 * sample, sums that cancel and products halfway between two halves. */
TEST_F(opencl_compute, half_fma_nextafter_and_nan_are_exact)
{
    const char *source = "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
                         "kernel void h(global const uint *a, global uint *b, global uint *c)\n"
                         "{ size_t i = get_global_id(0);\n"
                         "  half x = as_half((ushort)a[i]), y = as_half((ushort)(a[i] >> 16));\n"
                         "  half z = as_half((ushort)b[i]);\n"
                         "  c[i] = (uint)as_ushort(fma(x, y, z)) | (uint)as_ushort(nextafter(x, y)) << 16;\n"
                         "  b[i] = as_ushort(nan((ushort)b[i])); }\n";
    const uint16_t specials[] = { 0x0000, 0x8000, 0x7c00, 0xfc00, 0x7e00, 0x7d55, 0x0001, 0x8001, 0x03ff, 0x0400,
                                  0x8400, 0x7bff, 0xfbff, 0x3c00, 0xbc00, 0x3c01, 0x3bff, 0x4000, 0x5bff, 0x1400 };
    std::vector<uint32_t> a, b;
    for (uint16_t x : specials)
        for (uint16_t y : specials)
            for (size_t k = 0; k < 4; ++k) {
                a.push_back(x | (uint32_t)y << 16);
                b.push_back(specials[(x + y + k * 7) % (sizeof specials / sizeof specials[0])]);
            }
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    for (int i = 0; i < 4096; ++i) {
        const uint16_t x = (uint16_t)random(), y = (uint16_t)random();
        uint16_t z = (uint16_t)random();
        if (i & 1) { /* z near -x y: the sum cancels */
            const double p = half_value(x) * half_value(y);
            const uint16_t rounded = half_fma_reference(x, y, 0);
            z = std::isfinite(p) ? (uint16_t)((rounded ^ 0x8000) + (int)(random() % 3) - 1) : z;
        }
        a.push_back(x | (uint32_t)y << 16);
        b.push_back(z);
    }
    /* Products exactly halfway between two halves, with the smallest
     * denormal added or taken away: a sum rounded to float first, then to
     * half, rounds both to the even neighbour. */
    for (int found = 0; found < 64;) {
        const uint16_t x = (uint16_t)(random() & 0x7fff), y = (uint16_t)(random() & 0x7fff);
        const double p = half_value(x) * half_value(y);
        if (!(p >= 1 && p < 65504) || half_fma_reference(x, y, 0x0001) == half_fma_reference(x, y, 0x8001))
            continue;
        a.push_back(x | (uint32_t)y << 16);
        b.push_back(found++ & 1 ? 0x0001 : 0x8001);
    }
    const size_t n = a.size();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::string log;
    ASSERT_TRUE(make_kernel(source, "h", "", log)) << log;
    std::vector<uint32_t> nans = b, c(n, 0xdeadbeefu);
    run_elementwise(a.data(), b.data(), c.data(), n, nans.data());
    if (HasFatalFailure())
        return;
    size_t wrong = 0;
    for (size_t i = 0; i < n && wrong < 10; ++i) {
        const uint16_t x = (uint16_t)a[i], y = (uint16_t)(a[i] >> 16), z = (uint16_t)b[i];
        const uint16_t fma = (uint16_t)c[i], next = (uint16_t)(c[i] >> 16);
        const uint16_t want_fma = half_fma_reference(x, y, z), want_next = half_nextafter_reference(x, y);
        const bool fma_ok = half_is_nan(want_fma) ? half_is_nan(fma) : fma == want_fma;
        const bool next_ok = half_is_nan(want_next) ? half_is_nan(next) : next == want_next;
        /* a quiet NaN carrying the code's low nine bits */
        const bool nan_ok = nans[i] == (0x7e00u | (z & 0x1ffu));
        wrong += !fma_ok || !next_ok || !nan_ok;
        EXPECT_TRUE(fma_ok) << std::hex << "fma(0x" << x << ", 0x" << y << ", 0x" << z << ") = 0x" << fma
                            << ", expected 0x" << want_fma;
        EXPECT_TRUE(next_ok) << std::hex << "nextafter(0x" << x << ", 0x" << y << ") = 0x" << next
                             << ", expected 0x" << want_next;
        EXPECT_TRUE(nan_ok) << std::hex << "nan(0x" << z << ") = 0x" << nans[i];
    }
}

/* The classification built-ins of half on the GPU over every half
 * pattern: isnan, isinf, isfinite, isnormal and signbit of a scalar (1 or
 * 0), and isnan and isinf of a half2 lane (-1 or 0), each as the pattern's
 * exponent and mantissa fields say. */
TEST_F(opencl_compute, half_classification_over_every_half_pattern)
{
    const char *source = "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
                         "kernel void k(global const uint *a, global uint *b, global uint *c)\n"
                         "{ size_t i = get_global_id(0);\n"
                         "  half x = as_half((ushort)a[i]);\n"
                         "  half2 v = (half2)(as_half((ushort)b[i]), as_half((ushort)(a[i] ^ 0x8000u)));\n"
                         "  short2 n = isnan(v), f = isinf(v);\n"
                         "  c[i] = (isnan(x) ? 1u : 0u) | (isinf(x) ? 2u : 0u) | (isfinite(x) ? 4u : 0u) |\n"
                         "         (isnormal(x) ? 8u : 0u) | (signbit(x) ? 16u : 0u) |\n"
                         "         ((uint)(ushort)n.y & 0xffu) << 8 | ((uint)(ushort)f.y & 0xffu) << 16 |\n"
                         "         ((uint)(ushort)n.x & 0xfu) << 24 | ((uint)(ushort)f.x & 0xfu) << 28; }\n";
    const size_t n = 65536;
    std::vector<uint32_t> a(n), b(n), c(n, 0xdeadbeefu);
    for (size_t i = 0; i < n; ++i) {
        a[i] = (uint32_t)i;
        b[i] = (uint32_t)(i * 40503u) & 0xffffu; /* another pattern in lane x */
    }
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
    run_elementwise(a.data(), b.data(), c.data(), n);
    if (HasFatalFailure())
        return;
    size_t wrong = 0;
    for (size_t i = 0; i < n && wrong < 10; ++i) {
        const auto classes = [](uint32_t h) {
            const uint32_t e = (h >> 10) & 0x1f, m = h & 0x3ff;
            return (e == 31 && m ? 1u : 0u) | (e == 31 && !m ? 2u : 0u) | (e != 31 ? 4u : 0u) |
                   (e != 0 && e != 31 ? 8u : 0u) | (h >> 15 ? 16u : 0u);
        };
        const uint32_t x = classes(a[i]), other = classes(b[i]);
        const uint32_t want = x | (x & 1 ? 0xffu << 8 : 0) | (x & 2 ? 0xffu << 16 : 0) | (other & 1 ? 0xfu << 24 : 0) |
                              (other & 2 ? 0xfu << 28 : 0);
        wrong += c[i] != want;
        EXPECT_EQ(c[i], want) << std::hex << "half 0x" << a[i] << " (lane x 0x" << b[i] << ")";
    }
}

/* The error of a half result in ulps of the binary16 value nearest
 * `exact` (denormal ulps below the normal range); NaN, infinite and zero
 * results must match exactly, a zero's sign included. */
double half_ulp_error(uint16_t got, double exact)
{
    const double g = half_value(got);
    if (std::isnan(exact))
        return half_is_nan(got) ? 0 : INFINITY;
    if (half_is_nan(got))
        return INFINITY;
    if (std::fabs(exact) >= 65520.0 || exact == 0 || std::isinf(g))
        return g == (std::fabs(exact) >= 65520.0 ? std::copysign(INFINITY, exact) : exact) &&
                       std::signbit(g) == std::signbit(exact)
                   ? 0
                   : INFINITY;
    int e = 0;
    std::frexp(exact, &e);
    return std::fabs(g - exact) / std::ldexp(1.0, std::max(e - 11, -24));
}

/* The half math functions on the GPU over every half input: computed in
 * float and rounded once, each is the exact value rounded to nearest but
 * for the float result's own few-ulp error (NaN, infinities and zero signs
 * exact); a result truncated or rounded twice in half is up to 1 ulp off. */
TEST_F(opencl_compute, half_math_over_every_half_input)
{
    struct half_case {
        const char *call; /* in x */
        double (*reference)(double x);
    };
    const half_case cases[] = {
        { "sin(x)", [](double x) { return std::sin(x); } },
        { "exp(x)", [](double x) { return std::exp(x); } },
        { "rsqrt(x)", [](double x) { return x == 0 ? std::copysign(INFINITY, x) : 1 / std::sqrt(x); } },
        { "tgamma(x)", [](double x) { return std::tgamma(x); } },
        { "pow(x, (half)1.5h)", [](double x) { return std::pow(x, 1.5); } },
    };
    std::vector<uint32_t> a(65536), b(65536, 0);
    for (uint32_t i = 0; i < 65536; ++i)
        a[i] = i;
    for (const half_case &hc : cases) {
        SCOPED_TRACE(hc.call);
        release_program();
        const std::string source = std::string("#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
                                               "kernel void h(global const uint *a, global uint *b, global uint *c)\n"
                                               "{ size_t i = get_global_id(0); half x = as_half((ushort)a[i]);\n"
                                               "  c[i] = as_ushort(") +
                                   hc.call + "); }\n";
        std::string log;
        ASSERT_TRUE(make_kernel(source.c_str(), "h", "", log)) << log;
        std::vector<uint32_t> c(65536, 0xdeadbeefu);
        run_elementwise(a.data(), b.data(), c.data(), 65536);
        if (HasFatalFailure())
            return;
        double worst = 0;
        uint32_t worst_at = 0;
        for (uint32_t i = 0; i < 65536; ++i) {
            const double err = half_ulp_error((uint16_t)c[i], hc.reference(half_value((uint16_t)i)));
            if (!(err <= worst)) {
                worst = err;
                worst_at = i;
            }
        }
        EXPECT_LE(worst, 0.501) << std::hex << "worst at 0x" << worst_at << ": got 0x" << c[worst_at] << std::dec
                              << ", exact " << hc.reference(half_value((uint16_t)worst_at));
    }
}

/* Absolute values of halves read by the two-lane half instructions
 * (sums, products, minima, maxima, compares, alone and in pairs), which
 * take them as source modifiers: every result bit for bit against the
 * host's half arithmetic over seeded random finite halves. */
TEST_F(opencl_compute, half_absolute_values_in_sources_are_exact)
{
    /* Each lane of the result from both lanes of x and y. */
    using half_reference = _Float16 (*)(const _Float16 *x, const _Float16 *y, unsigned lane);
    struct abs_case {
        const char *expression; /* of half2 x and y, a half2 */
        half_reference reference;
    };
#define LANEWISE(e) [](const _Float16 *xs, const _Float16 *ys, unsigned l) { \
    const double x = (double)xs[l], y = (double)ys[l];                       \
    return (_Float16)(e);                                                    \
}
    const abs_case cases[] = {
        { "fabs(x) + y", LANEWISE(std::fabs(x) + y) },
        { "x * fabs(y)", LANEWISE(x * std::fabs(y)) },
        { "fmax(x, fabs(y))", LANEWISE(std::fmax(x, std::fabs(y))) },
        { "fmin(fabs(x), y)", LANEWISE(std::fmin(std::fabs(x), y)) },
        { "fabs(x) < y ? x : y", LANEWISE(std::fabs(x) < y ? x : y) },
        { "fabs(x) - fabs(y)", LANEWISE(std::fabs(x) - std::fabs(y)) },
        /* High halves read as lone halves. */
        { "(half2)(x.y * y.x, fabs(y.y) + x.x)",
          [](const _Float16 *x, const _Float16 *y, unsigned l) {
              return (_Float16)(l == 0 ? (double)x[1] * (double)y[0] : std::fabs((double)y[1]) + (double)x[0]);
          } },
    };
#undef LANEWISE
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    const size_t n = 1024;
    std::vector<uint32_t> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
        /* Each word two finite halves. */
        auto finite = [&]() {
            uint16_t h;
            do
                h = (uint16_t)random();
            while ((h & 0x7c00) == 0x7c00);
            return (uint32_t)h;
        };
        a[i] = finite() | finite() << 16;
        b[i] = finite() | finite() << 16;
    }
    for (const abs_case &ac : cases) {
        SCOPED_TRACE(testing::Message() << ac.expression << ", seed " << seed);
        release_program();
        const std::string source = std::string("#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
                                               "kernel void h(global const uint *a, global const uint *b, global uint *c)\n"
                                               "{ size_t i = get_global_id(0); half2 x = as_half2(a[i]), y = as_half2(b[i]);\n"
                                               "  c[i] = as_uint(") +
                                   ac.expression + "); }\n";
        std::string log;
        ASSERT_TRUE(make_kernel(source.c_str(), "h", "", log)) << log;
        std::vector<uint32_t> c(n, 0xdeadbeefu);
        run_elementwise(a.data(), b.data(), c.data(), n);
        if (HasFatalFailure())
            return;
        for (size_t i = 0; i < n; ++i)
            for (unsigned lane = 0; lane < 2; ++lane) {
                _Float16 x[2], y[2], got;
                memcpy(x, &a[i], 4);
                memcpy(y, &b[i], 4);
                const uint16_t xb = (uint16_t)(a[i] >> 16 * lane), yb = (uint16_t)(b[i] >> 16 * lane),
                               gb = (uint16_t)(c[i] >> 16 * lane);
                memcpy(&got, &gb, 2);
                const _Float16 want = ac.reference(x, y, lane);
                uint16_t wb;
                memcpy(&wb, &want, 2);
                /* Zeros of either sign compare equal in a minimum or maximum. */
                ASSERT_TRUE(gb == wb || ((float)got == 0 && (float)want == 0))
                    << std::hex << "item " << std::dec << i << " lane " << lane << std::hex << ": x 0x" << xb
                    << ", y 0x" << yb << " gave 0x" << gb << ", not 0x" << wb;
            }
    }
}

/* OpenCL C 2.0 program-scope variables live in one buffer of the program:
 * initial values (a pointer among them, relocated to the buffer) reach
 * the first kernel, another kernel's stores reach the next run, and a
 * counter incremented by every item of many work-groups ends exact. */
TEST_F(opencl_compute, program_scope_variables_keep_their_values_between_kernels)
{
    const char source[] = "global int counter;\n"
                          "global int table[4] = { 5, 6, 7, 8 };\n"
                          "global int *pick = &table[2];\n"
                          "global float scale = 1.5f;\n"
                          "constant int offsets[2] = { 100, 200 };\n"
                          "kernel void bump(global int *out)\n"
                          "{ size_t i = get_global_id(0); atomic_inc(&counter);\n"
                          "  out[i] = table[i & 3] + *pick * 1000 + offsets[i & 1] + (int)(scale * 2.0f); }\n"
                          "kernel void move(global int *out)\n"
                          "{ out[0] = counter; table[1] = 60; pick = &table[1]; }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "bump", "-cl-std=CL2.0", log)) << log;
    cl_int err = 1;
    cl_kernel move = clCreateKernel(program, "move", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    const size_t n = 640;
    std::vector<int32_t> out(n, -1);
    cl_mem mo = buffer_of(out.data(), n * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mo), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(move, 0, sizeof(cl_mem), &mo), CL_SUCCESS);
    int32_t table[4] = { 5, 6, 7, 8 };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        run(n, 64);
        read(mo, out.data(), n * 4);
        const int32_t picked = round == 0 ? 7 : 60;
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(out[i], table[i & 3] + picked * 1000 + (i & 1 ? 200 : 100) + 3) << "element " << i;
        std::swap(kernel, move);
        run(1, 1);
        std::swap(kernel, move);
        read(mo, out.data(), 4);
        EXPECT_EQ(out[0], (int32_t)(n * (round + 1)));
        table[1] = 60;
    }
    EXPECT_EQ(clReleaseKernel(move), CL_SUCCESS);
}
/* A program-scope variable holding a constant-space pointer: the program's
 * constant pointers become global ones, the constant data moves into the
 * program's buffer, and the pointer reads, passes and stores as before. */
TEST_F(opencl_compute, program_scope_constant_pointers_read_and_store)
{
    const char source[] = "constant int c[3] = { 11, 22, 33 };\n"
                          "constant int *global cp = &c[1];\n"
                          "int second(constant int *q) { return q[1]; }\n"
                          "kernel void k(global int *out)\n"
                          "{ out[0] = *cp; out[1] = second(cp); cp = &c[0]; out[2] = *cp; }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "-cl-std=CL2.0", log)) << log;
    std::vector<int32_t> out(4, -1);
    cl_mem mo = buffer_of(out.data(), out.size() * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mo), CL_SUCCESS);
    run(1, 1);
    read(mo, out.data(), out.size() * 4);
    EXPECT_EQ(out, (std::vector<int32_t>{ 22, 33, 11, -1 }));
}

/* The C11 atomics on global, local and private objects: a program-scope
 * counter that every item of many work-groups increments (sequentially
 * consistent and relaxed, device and work-group scope) ends exact, and
 * one item checks each function's returned and stored values. */
TEST_F(opencl_compute, c11_atomics_update_global_local_and_private_objects)
{
    const char source[] =
        "global atomic_int counter = ATOMIC_VAR_INIT(0);\n"
        "global atomic_uint bins[4];\n"
        "kernel void count(global int *out)\n"
        "{ local atomic_int group_count; size_t i = get_global_id(0);\n"
        "  if (get_local_id(0) == 0) atomic_init(&group_count, 0);\n"
        "  barrier(CLK_LOCAL_MEM_FENCE);\n"
        "  atomic_fetch_add(&counter, 1);\n"
        "  atomic_fetch_add_explicit(&bins[i & 3], 1u, memory_order_relaxed, memory_scope_device);\n"
        "  atomic_fetch_add_explicit(&group_count, 1, memory_order_acq_rel, memory_scope_work_group);\n"
        "  barrier(CLK_LOCAL_MEM_FENCE);\n"
        "  if (get_local_id(0) == 0) out[get_group_id(0)] = atomic_load_explicit(&group_count, memory_order_acquire); }\n"
        "kernel void one(global int *out)\n"
        "{ volatile global atomic_int *g = (volatile global atomic_int *)(out + 32);\n"
        "  local atomic_uint l; atomic_int p; atomic_flag f; atomic_float x;\n"
        "  atomic_init(g, 5); atomic_init(&l, 7u); atomic_init(&p, 20); atomic_flag_clear(&f); atomic_init(&x, 1.5f);\n"
        "  out[0] = atomic_load(&counter);\n"
        "  out[1] = atomic_exchange(g, 9); out[2] = atomic_load(g);\n"
        "  int e = 8; out[3] = atomic_compare_exchange_strong(g, &e, 4); out[4] = e;\n"
        "  out[5] = atomic_compare_exchange_weak_explicit(g, &e, 4, memory_order_acq_rel, memory_order_acquire);\n"
        "  out[6] = atomic_load_explicit(g, memory_order_seq_cst, memory_scope_device);\n"
        "  out[7] = (int)atomic_fetch_max(&l, 12u); out[8] = (int)atomic_fetch_min(&l, 3u);\n"
        "  out[9] = (int)atomic_fetch_sub(&l, 1u); out[10] = (int)atomic_load(&l);\n"
        "  out[11] = atomic_fetch_or(&p, 1); out[12] = atomic_fetch_xor(&p, 3); out[13] = atomic_fetch_and(&p, 6);\n"
        "  out[14] = atomic_load(&p);\n"
        "  out[15] = atomic_flag_test_and_set(&f); out[16] = atomic_flag_test_and_set(&f); atomic_flag_clear(&f);\n"
        "  out[17] = atomic_flag_test_and_set_explicit(&f, memory_order_acquire, memory_scope_work_group);\n"
        "  out[18] = as_int(atomic_exchange(&x, 2.5f)); out[19] = as_int(atomic_load(&x));\n"
        "  float want = 2.5f; out[20] = atomic_compare_exchange_strong(&x, &want, -1.0f); out[21] = as_int(atomic_load(&x));\n"
        "  atomic_store_explicit(g, 77, memory_order_release); out[22] = atomic_load(g);\n"
        "  atomic_work_item_fence(CLK_GLOBAL_MEM_FENCE, memory_order_relaxed, memory_scope_device);\n"
        "  out[23] = atomic_load_explicit((volatile global atomic_uint *)&bins[1], memory_order_relaxed); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "count", "-cl-std=CL2.0", log)) << log;
    cl_int err = 1;
    cl_kernel one = clCreateKernel(program, "one", &err);
    ASSERT_EQ(err, CL_SUCCESS) << build_log(program);
    /* 10^5 increments, 25 000 to each bin. */
    const size_t groups = 1250, local = 80, n = groups * local;
    std::vector<int32_t> out(groups, -1);
    cl_mem mo = buffer_of(out.data(), out.size() * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mo), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(one, 0, sizeof(cl_mem), &mo), CL_SUCCESS);
    run(n, local);
    read(mo, out.data(), out.size() * 4);
    for (size_t g = 0; g < groups; ++g)
        ASSERT_EQ(out[g], (int32_t)local) << "group " << g;
    std::swap(kernel, one);
    run(1, 1);
    std::swap(kernel, one);
    read(mo, out.data(), out.size() * 4);
    const float values[] = { 1.5f, 2.5f, -1.0f };
    int32_t bits[3];
    memcpy(bits, values, sizeof(bits));
    const int32_t expected[24] = { (int32_t)n, 5, 9, 0, 9, 1, 4, 7, 12, 3, 2, 20, 21, 22, 6, 0, 1, 0,
                                   bits[0], bits[1], 1, bits[2], 77, (int32_t)(n / 4) };
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(out[i], expected[i]) << "value " << i;
    EXPECT_EQ(clReleaseKernel(one), CL_SUCCESS);
}

/* "-cl-qxr-svm" gives OpenCL C 1.2 programs the atomic types and the C11
 * functions on global, local and private objects. */
TEST_F(opencl_compute, c11_atomics_reach_opencl_c_1_2_programs_with_the_svm_option)
{
    const char source[] = "kernel void k(global atomic_int *a)\n"
                          "{ atomic_fetch_add_explicit(a, 2, memory_order_relaxed);\n"
                          "  atomic_fetch_max(a + 1, (int)get_global_id(0)); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "-cl-std=CL1.2 -cl-qxr-svm", log)) << log;
    std::vector<int32_t> a = { 0, -1 };
    cl_mem ma = buffer_of(a.data(), a.size() * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &ma), CL_SUCCESS);
    run(256, 64);
    read(ma, a.data(), a.size() * 4);
    EXPECT_EQ(a, (std::vector<int32_t>{ 512, 255 }));
}

/* The work-group collectives over random data in work-groups of 1 to 64
 * items, a last partial group among them: reductions, both scans,
 * broadcast and any/all, every item against a C++ reference. */
TEST_F(opencl_compute, work_group_collectives_match_the_reference)
{
    const char source[] =
        "kernel void k(global const int *in, global int *out, global float *fout)\n"
        "{ size_t i = get_global_id(0), n = get_global_size(0); int v = in[i];\n"
        "  out[i] = work_group_reduce_add(v);\n"
        "  out[n + i] = work_group_scan_inclusive_add(v);\n"
        "  out[2 * n + i] = work_group_scan_exclusive_max(v);\n"
        "  out[3 * n + i] = work_group_reduce_min(v);\n"
        "  out[4 * n + i] = (int)work_group_scan_inclusive_min((uint)v);\n"
        "  out[5 * n + i] = work_group_broadcast(v, get_local_size(0) - 1);\n"
        "  out[6 * n + i] = work_group_any(v == 7) + 2 * work_group_all(v != 7);\n"
        "  out[7 * n + i] = (int)(work_group_reduce_max((long)v * 4096) >> 12);\n"
        "  fout[i] = work_group_scan_exclusive_add((float)(v & 255)); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "-cl-std=CL2.0", log)) << log;
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    for (size_t local : { (size_t)1, (size_t)5, (size_t)16, (size_t)64 }) {
        const size_t n = local * 3 + (local > 1 ? local / 2 : 0); /* a partial group when local > 1 */
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", local " << local);
        std::vector<int32_t> in(n), out(8 * n, -1);
        std::vector<float> fout(n, -1.0f);
        for (int32_t &v : in)
            v = (int32_t)(random() % 2001) - 1000;
        in[n / 2] = 7;
        cl_mem mi = buffer_of(in.data(), n * 4), mo = buffer_of(out.data(), out.size() * 4),
               mf = buffer_of(fout.data(), n * 4);
        run_kernel(kernel, { mi, mo, mf }, n, local);
        if (HasFatalFailure())
            return;
        read(mo, out.data(), out.size() * 4);
        read(mf, fout.data(), n * 4);
        for (size_t base = 0; base < n; base += local) {
            const size_t end = std::min(n, base + local);
            int32_t sum = 0, lowest = INT32_MAX, highest = INT32_MIN;
            bool any7 = false, none7 = true;
            for (size_t j = base; j < end; ++j) {
                sum += in[j];
                lowest = std::min(lowest, in[j]);
                highest = std::max(highest, in[j]);
                any7 |= in[j] == 7;
                none7 &= in[j] != 7;
            }
            int32_t running = 0, running_max = INT32_MIN;
            uint32_t running_umin = UINT32_MAX;
            float running_f = 0.0f;
            for (size_t j = base; j < end; ++j) {
                SCOPED_TRACE(testing::Message() << "item " << j);
                ASSERT_EQ(out[j], sum);
                running += in[j];
                ASSERT_EQ(out[n + j], running);
                ASSERT_EQ(out[2 * n + j], running_max);
                running_max = std::max(running_max, in[j]);
                ASSERT_EQ(out[3 * n + j], lowest);
                running_umin = std::min(running_umin, (uint32_t)in[j]);
                ASSERT_EQ(out[4 * n + j], (int32_t)running_umin);
                ASSERT_EQ(out[5 * n + j], in[end - 1]);
                ASSERT_EQ(out[6 * n + j], (any7 ? 1 : 0) + (none7 ? 2 : 0));
                ASSERT_EQ(out[7 * n + j], highest);
                ASSERT_EQ(fout[j], running_f);
                running_f += (float)(in[j] & 255);
            }
        }
    }
}

/* Memory fences of OpenCL C 1.x and 2.0, every order and scope of
 * atomic_work_item_fence among them: each item writes, fences, reads back
 * what it and its work-group neighbour wrote (after a barrier), and the
 * values are exact. */
TEST_F(opencl_compute, memory_fences_compile_and_order_the_items_accesses)
{
    const char source[] =
        "kernel void k(global int *out, local int *l)\n"
        "{ size_t i = get_global_id(0), j = get_local_id(0), n = get_local_size(0);\n"
        "  out[i] = (int)i; mem_fence(CLK_GLOBAL_MEM_FENCE);\n"
        "  int a = out[i] + 1; l[j] = a; read_mem_fence(CLK_LOCAL_MEM_FENCE);\n"
        "  a += l[j]; write_mem_fence(CLK_GLOBAL_MEM_FENCE | CLK_LOCAL_MEM_FENCE);\n"
        "  out[i] = a; atomic_work_item_fence(CLK_GLOBAL_MEM_FENCE, memory_order_acquire, memory_scope_work_item);\n"
        "  a = out[i] * 2; atomic_work_item_fence(CLK_LOCAL_MEM_FENCE, memory_order_release, memory_scope_work_group);\n"
        "  l[j] = a; atomic_work_item_fence(CLK_GLOBAL_MEM_FENCE, memory_order_acq_rel, memory_scope_device);\n"
        "  a = l[j] + 3; atomic_work_item_fence(CLK_GLOBAL_MEM_FENCE | CLK_LOCAL_MEM_FENCE, memory_order_seq_cst,\n"
        "                                       memory_scope_all_svm_devices);\n"
        "  out[i] = a; atomic_work_item_fence(CLK_GLOBAL_MEM_FENCE, memory_order_relaxed, memory_scope_device);\n"
        "  barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);\n"
        "  out[i] += l[(j + 1) % n]; }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "-cl-std=CL2.0", log)) << log;
    const size_t n = 256, local = 64;
    std::vector<int32_t> out(n, -1);
    cl_mem mo = buffer_of(out.data(), n * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mo), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 1, local * 4, nullptr), CL_SUCCESS);
    run(n, local);
    read(mo, out.data(), n * 4);
    auto l_of = [](int32_t i) { return 4 * (i + 1); }; /* (2(i + 1)) * 2 */
    for (int32_t i = 0; i < (int32_t)n; ++i) {
        const int32_t next = i - i % (int32_t)local + (i % (int32_t)local + 1) % (int32_t)local;
        ASSERT_EQ(out[i], l_of(i) + 3 + l_of(next)) << "item " << i;
    }
}

/* to_global, to_local and to_private on generic pointers whose space is
 * known only at run time (the segment tests), and a C11 atomic through a
 * generic pointer to global or local memory. */
TEST_F(opencl_compute, generic_pointers_convert_and_take_atomics_at_run_time)
{
    const char source[] =
        "int classify(int *p)\n"
        "{ return (to_global(p) != 0) | (to_local(p) != 0) << 1 | (to_private(p) != 0) << 2; }\n"
        "void bump(atomic_int *p, int v) { atomic_fetch_add(p, v); }\n"
        "kernel void k(global int *out, global atomic_int *count)\n"
        "{ local int l[64]; local atomic_int group; int mine = 5;\n"
        "  size_t i = get_global_id(0), j = get_local_id(0);\n"
        "  if (j == 0) atomic_init(&group, 0); barrier(CLK_LOCAL_MEM_FENCE);\n"
        "  int *p = (i % 3 == 0) ? (int *)&out[i] : (i % 3 == 1) ? (int *)&l[j] : &mine;\n"
        "  out[i] = classify(p);\n"
        "  atomic_int *a = (i & 1) ? (atomic_int *)count : (atomic_int *)&group;\n"
        "  bump(a, 1);\n"
        "  barrier(CLK_LOCAL_MEM_FENCE);\n"
        "  if (j == 0) atomic_fetch_add((global atomic_int *)count + 1 + get_group_id(0), atomic_load(&group)); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "-cl-std=CL2.0", log)) << log;
    const size_t n = 192, local = 64, groups = n / local;
    std::vector<int32_t> out(n, -1), count(1 + groups, 0);
    cl_mem mo = buffer_of(out.data(), n * 4), mc = buffer_of(count.data(), count.size() * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mo), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mc), CL_SUCCESS);
    run(n, local);
    read(mo, out.data(), n * 4);
    read(mc, count.data(), count.size() * 4);
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(out[i], 1 << (i % 3)) << "item " << i;
    EXPECT_EQ(count[0], (int32_t)(n / 2));
    for (size_t g = 0; g < groups; ++g)
        EXPECT_EQ(count[1 + g], (int32_t)(local / 2)) << "group " << g;
}

/* Pipes: a producer kernel and a consumer kernel through one pipe object.
 * Each run's packets, written from several work-groups, are read back
 * exactly once; a write into a full pipe and a read from an empty one are
 * refused, and the ring serves further rounds after it wrapped. */
TEST_F(opencl_compute, pipe_delivers_every_packet_exactly_once)
{
    const char source[] =
        "kernel void produce(write_only pipe int p, global const int *in, global int *status)\n"
        "{ size_t i = get_global_id(0); int v = in[i]; status[i] = write_pipe(p, &v); }\n"
        "kernel void consume(read_only pipe int p, global int *out, global int *status)\n"
        "{ size_t i = get_global_id(0); int v = -1; status[i] = read_pipe(p, &v); out[i] = v;\n"
        "  if (i == 0) status[get_global_size(0)] = get_pipe_num_packets(p) * 1000 + get_pipe_max_packets(p); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "produce", "-cl-std=CL2.0", log)) << log;
    cl_int err = 1;
    cl_kernel consume = clCreateKernel(program, "consume", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    const cl_uint capacity = 100;
    cl_mem pipe = pipe_of(sizeof(cl_int), capacity);
    const size_t n = 128, local = 32;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<int32_t> in(n), status(n + 1, 7), out(n, 0);
        for (size_t i = 0; i < n; ++i)
            in[i] = (int32_t)(i * 7 + 3 + round * 1000);
        cl_mem mi = buffer_of(in.data(), n * 4), ms = buffer_of(status.data(), (n + 1) * 4),
               mo = buffer_of(out.data(), n * 4);
        run_kernel(kernel, { pipe, mi, ms }, n, local);
        read(ms, status.data(), n * 4);
        std::multiset<int32_t> written;
        for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(status[i] == 0 || status[i] == -1) << i;
            if (status[i] == 0)
                written.insert(in[i]);
        }
        ASSERT_EQ(written.size(), capacity) << "writes beyond the capacity are refused";
        run_kernel(consume, { pipe, mo, ms }, n, local);
        read(ms, status.data(), (n + 1) * 4);
        read(mo, out.data(), n * 4);
        std::multiset<int32_t> delivered;
        for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(status[i] == 0 || status[i] == -1) << i;
            if (status[i] == 0)
                delivered.insert(out[i]);
            else
                EXPECT_EQ(out[i], -1) << "a refused read leaves the packet alone";
        }
        EXPECT_EQ(delivered, written);
        /* Item 0 asked after its own read, while others may still read. */
        EXPECT_EQ(status[n] % 1000, (int32_t)capacity);
        EXPECT_LT(status[n] / 1000, (int32_t)capacity);
    }
    EXPECT_EQ(clReleaseKernel(consume), CL_SUCCESS);
}

/* Reserved windows: work-items write pairs of packets through their own
 * reservations, work-groups read windows reserved for the whole group,
 * and single items read pairs; reservations that do not fit are refused
 * (a write or read through a refused id fails), and every committed packet
 * is delivered exactly once. */
TEST_F(opencl_compute, pipe_reservations_deliver_every_packet_exactly_once)
{
    const char source[] =
        "kernel void pairs(write_only pipe int p, global int *status)\n"
        "{ int i = get_global_id(0), a = 2 * i, b = 2 * i + 1;\n"
        "  reserve_id_t r = reserve_write_pipe(p, 2);\n"
        "  int s0 = write_pipe(p, r, 0, &a), s1 = write_pipe(p, r, 1, &b);\n"
        "  if (is_valid_reserve_id(r)) commit_write_pipe(p, r);\n"
        "  status[i] = s0 * 10 + s1 + (is_valid_reserve_id(r) ? 0 : 100); }\n"
        "kernel void groups(read_only pipe int p, global int *out, global int *status)\n"
        "{ size_t i = get_global_id(0); int v = -1;\n"
        "  reserve_id_t r = work_group_reserve_read_pipe(p, get_local_size(0));\n"
        "  status[i] = read_pipe(p, r, get_local_id(0), &v); out[i] = v;\n"
        "  work_group_commit_read_pipe(p, r); }\n"
        "kernel void singles(read_only pipe int p, global int *out, global int *status)\n"
        "{ size_t i = get_global_id(0); int a = -1, b = -1;\n"
        "  reserve_id_t r = reserve_read_pipe(p, 2);\n"
        "  status[i] = read_pipe(p, r, 0, &a) * 10 + read_pipe(p, r, 1, &b);\n"
        "  if (status[i] == 0) commit_read_pipe(p, r);\n"
        "  out[2 * i] = a; out[2 * i + 1] = b; }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "pairs", "-cl-std=CL2.0", log)) << log;
    cl_int err = 1;
    cl_kernel groups = clCreateKernel(program, "groups", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_kernel singles = clCreateKernel(program, "singles", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    const cl_uint capacity = 100;
    cl_mem pipe = pipe_of(sizeof(cl_int), capacity);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        /* 64 items ask for 128 packets: 50 pairs fit. */
        std::vector<int32_t> status(128, 7), out(128, 0);
        cl_mem ms = buffer_of(status.data(), 128 * 4), mo = buffer_of(out.data(), 128 * 4);
        run_kernel(kernel, { pipe, ms }, 64, 16);
        read(ms, status.data(), 64 * 4);
        std::multiset<int32_t> written;
        for (int32_t i = 0; i < 64; ++i) {
            /* A refused reservation is no valid id, and both writes fail. */
            ASSERT_TRUE(status[i] == 0 || status[i] == 89) << i << " " << status[i];
            if (status[i] == 0) {
                written.insert(2 * i);
                written.insert(2 * i + 1);
            }
        }
        ASSERT_EQ(written.size(), capacity);
        std::multiset<int32_t> delivered;
        /* Four groups of 32 ask for 128: three windows fit, four packets stay. */
        run_kernel(groups, { pipe, mo, ms }, 128, 32);
        read(ms, status.data(), 128 * 4);
        read(mo, out.data(), 128 * 4);
        size_t refused = 0;
        for (size_t i = 0; i < 128; ++i) {
            if (status[i] == 0)
                delivered.insert(out[i]);
            else
                refused += status[i] == -1 && out[i] == -1;
        }
        EXPECT_EQ(delivered.size(), 96u);
        EXPECT_EQ(refused, 32u);
        /* Four items ask for pairs: two fit, and the pipe is empty. */
        run_kernel(singles, { pipe, mo, ms }, 4, 2);
        read(ms, status.data(), 4 * 4);
        read(mo, out.data(), 8 * 4);
        refused = 0;
        for (size_t i = 0; i < 4; ++i) {
            if (status[i] == 0) {
                delivered.insert(out[2 * i]);
                delivered.insert(out[2 * i + 1]);
            } else {
                refused += status[i] == -11;
            }
        }
        EXPECT_EQ(refused, 2u);
        EXPECT_EQ(delivered, written);
    }
    EXPECT_EQ(clReleaseKernel(groups), CL_SUCCESS);
    EXPECT_EQ(clReleaseKernel(singles), CL_SUCCESS);
}

/* Packets of other sizes: 2-byte ones go by bytes, 16-byte ones by
 * words; each packet arrives whole. */
TEST_F(opencl_compute, pipe_packets_of_other_sizes_arrive_whole)
{
    const struct {
        const char *type;
        size_t size;
    } cases[] = { { "ushort", 2 }, { "int4", 16 }, { "char3", 4 } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const std::string t = c.type;
        const std::string source =
            "kernel void produce(write_only pipe " + t + " p)\n"
            "{ " + t + " v = (" + t + ")(get_global_id(0) + 1); write_pipe(p, &v); }\n"
            "kernel void consume(read_only pipe " + t + " p, global " + t + " *out)\n"
            "{ " + t + " v = (" + t + ")(0); read_pipe(p, &v); out[get_global_id(0)] = v; }\n";
        std::string log;
        ASSERT_TRUE(make_kernel(source.c_str(), "produce", "-cl-std=CL2.0", log)) << log;
        cl_int err = 1;
        cl_kernel consume = clCreateKernel(program, "consume", &err);
        ASSERT_EQ(err, CL_SUCCESS);
        const size_t n = 96;
        cl_mem pipe = pipe_of((cl_uint)c.size, n);
        std::vector<uint8_t> out(n * c.size, 0);
        cl_mem mo = buffer_of(out.data(), out.size());
        run_kernel(kernel, { pipe }, n, 32);
        run_kernel(consume, { pipe, mo }, n, 32);
        read(mo, out.data(), out.size());
        /* Every element of a packet holds its producer's number (the low
         * byte of it for char3, whose fourth byte is padding). */
        std::set<uint32_t> seen;
        const size_t element = c.size == 16 ? 4 : c.size == 2 ? 2 : 1, elements = c.size == 4 ? 3 : c.size / element;
        for (size_t i = 0; i < n; ++i) {
            uint32_t first = 0;
            memcpy(&first, &out[i * c.size], element);
            for (size_t e = 1; e < elements; ++e) {
                uint32_t other = 0;
                memcpy(&other, &out[i * c.size + e * element], element);
                EXPECT_EQ(other, first) << "packet " << i;
            }
            seen.insert(first);
        }
        EXPECT_EQ(seen.size(), n);
        EXPECT_EQ(*seen.begin(), 1u);
        EXPECT_EQ(*seen.rbegin(), (uint32_t)n);
        EXPECT_EQ(clReleaseKernel(consume), CL_SUCCESS);
        release_program();
    }
}

namespace {

/* A kernel over (global int *out) whose items keep their data in private
 * memory, and the value item g must write. */
struct private_case {
    const char *name;
    const char *source;
    std::function<int32_t(int32_t g)> expected;
};

} // namespace

/* Private arrays filled and read back in loops, in the kernel and in
 * called functions, and a large struct returned by a call: every item's
 * result from its own stack, over several items so one item's storage
 * cannot stand in for another's. The loops once came out of block
 * placement with their loop-carried stack addresses lost. */
TEST_F(opencl_compute, private_arrays_and_returned_structs_keep_their_values)
{
    const private_case cases[] = {
        { "array48",
          "kernel void array48(global int *out)\n"
          "{ int g = get_global_id(0); float a[48];\n"
          "  for (int i = 0; i < 48; ++i) a[i] = i + g;\n"
          "  float s = 0;\n"
          "  for (int i = 0; i < 48; ++i) s += a[(i * 7 + g) % 48];\n"
          "  out[g] = (int)s; }\n",
          [](int32_t g) { return 1128 + 48 * g; } },
        { "callee_array",
          "__attribute__((noinline)) int callee(int g)\n"
          "{ volatile int a[20]; int r = 0x64 + g;\n"
          "  for (int i = 0; i < 20; ++i) a[i] = i;\n"
          "  for (int i = 0; i < 20; ++i) r += a[i];\n"
          "  return r; }\n"
          "kernel void callee_array(global int *out)\n"
          "{ int g = get_global_id(0); volatile int a[10];\n"
          "  for (int i = 0; i < 10; ++i) a[i] = 0xffff;\n"
          "  int r = callee(g);\n"
          "  for (int i = 0; i < 10; ++i) if (a[i] != 0xffff) r = -1;\n"
          "  out[g] = r; }\n",
          [](int32_t g) { return 290 + g; } },
        { "returned_struct",
          "typedef struct { char c; int v[32]; } big;\n"
          "__attribute__((noinline)) big make(int g)\n"
          "{ big b; b.c = 15; b.v[0] = 14; b.v[1] = -8; b.v[2] = g; b.v[3] = 900;\n"
          "  for (int i = 4; i < 32; ++i) b.v[i] = 0;\n"
          "  return b; }\n"
          "kernel void returned_struct(global int *out)\n"
          "{ int g = get_global_id(0); volatile int guard[16];\n"
          "  for (int i = 0; i < 16; ++i) guard[i] = 0x04030200 | i;\n"
          "  big b = make(g); int s = b.c;\n"
          "  for (int i = 0; i < 32; ++i) s += b.v[i];\n"
          "  for (int i = 0; i < 16; ++i) if (guard[i] != (0x04030200 | i)) s = -1;\n"
          "  out[g] = s; }\n",
          [](int32_t g) { return 921 + g; } },
    };
    for (const private_case &pc : cases) {
        SCOPED_TRACE(testing::Message() << "kernel " << pc.name);
        release_program();
        std::string log;
        ASSERT_TRUE(make_kernel(pc.source, pc.name, "-cl-std=CL2.0", log)) << log;
        const size_t n = 70;
        std::vector<int32_t> out(n, -7);
        cl_mem m = buffer_of(out.data(), n * 4);
        ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &m), CL_SUCCESS);
        run(n, 0);
        if (HasFatalFailure())
            return;
        read(m, out.data(), n * 4);
        for (size_t g = 0; g < n; ++g)
            ASSERT_EQ(out[g], pc.expected(int32_t(g))) << "item " << g;
    }
}

/* shuffle2 of two 16-lane int sources with 16 lanes of mask: enough live
 * vectors that the compiler spills, reloads and copies them around the
 * 128-byte stack temporaries it indexes. Every lane of every item against
 * the reference (the mask's low five bits pick one of the 32 elements). A
 * reload once hid its write from copy propagation, and a copy of a source
 * vector back into the reloaded register was dropped. */
TEST_F(opencl_compute, shuffle2_of_sixteen_lanes_reads_every_lane_from_its_source)
{
    const char source[] =
        "kernel void shuffle16(global int *out, global int *a, global int *b, global uint *mask)\n"
        "{ size_t g = get_global_id(0);\n"
        "  vstore16(shuffle2(vload16(g, a), vload16(g, b), vload16(g, mask)), g, out); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "shuffle16", "", log)) << log;
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const size_t items = 8, n = items * 16;
    std::vector<int32_t> a(n), b(n), out(n, -1);
    std::vector<uint32_t> mask(n);
    for (size_t i = 0; i < n; ++i) {
        a[i] = int32_t(random() & 0xFFFF);
        b[i] = int32_t(random() & 0xFFFF) | 0x10000;
        mask[i] = uint32_t(random());
    }
    cl_mem mo = buffer_of(out.data(), n * 4), ma = buffer_of(a.data(), n * 4), mb = buffer_of(b.data(), n * 4);
    cl_mem mm = buffer_of(mask.data(), n * 4);
    const cl_mem args[4] = { mo, ma, mb, mm };
    for (cl_uint k = 0; k < 4; ++k)
        ASSERT_EQ(clSetKernelArg(kernel, k, sizeof(cl_mem), &args[k]), CL_SUCCESS);
    run(items, 0);
    if (HasFatalFailure())
        return;
    read(mo, out.data(), n * 4);
    for (size_t g = 0; g < items; ++g)
        for (size_t lane = 0; lane < 16; ++lane) {
            const uint32_t k = mask[g * 16 + lane] & 31;
            const int32_t expected = k < 16 ? a[g * 16 + k] : b[g * 16 + k - 16];
            ASSERT_EQ(out[g * 16 + lane], expected) << "item " << g << ", lane " << lane << ", element " << k;
        }
}

/* A compiled kernel's container reads back as an object file (what
 * qcf2tool's objdump opens), its one text section holding the code, and the
 * code reaches the GPU as the container holds it, with the container's code
 * relocations patched with the address the code was uploaded to: a
 * relocated word in GPU memory is the container's word plus that address
 * (ABS32 its low half), and every other byte is the container's. The
 * kernels here (vector add, a constant table, a reduction through local
 * memory) carry no relocations today: the compiler writes them only for
 * data words placed in the code, which these kernels do not have. */
TEST_F(opencl_compute, compiled_containers_read_back_and_upload_with_relocations_patched)
{
    const char *const sources[][2] = {
        { add_source, "add" },
        { "__constant int table[16] = { 3, -1, 4, 1, -5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3 };\n"
          "kernel void add(global const int *a, global const int *b, global int *c)\n"
          "{ size_t i = get_global_id(0); c[i] = table[a[i] & 15] + b[i]; }\n",
          "add" },
        { "kernel void sum(global const int *a, global int *out)\n"
          "{ local int part[64]; size_t l = get_local_id(0);\n"
          "  part[l] = a[get_global_id(0)]; barrier(CLK_LOCAL_MEM_FENCE);\n"
          "  for (size_t s = 32; s > 0; s >>= 1) { if (l < s) part[l] += part[l + s];\n"
          "    barrier(CLK_LOCAL_MEM_FENCE); }\n"
          "  if (l == 0) out[get_group_id(0)] = part[0]; }\n",
          "sum" },
    };
    for (const auto &entry : sources) {
        const char *source = entry[0];
        std::string log;
        ASSERT_TRUE(make_kernel(source, entry[1], "", log)) << log;
        const zcl_kernel *k = zcl_kernel_of(kernel);
        ASSERT_NE(k, nullptr);
        const zcl_device_kernel *dk = k->devices[0];
        gles_binary_shader *shader = dk->compiled;
        const cmpbe_chunk_EBIN &ebin = shader->root->ccom->cmmn.ebin[0];
        ASSERT_GT(ebin.objc.size, 0u);
        EXPECT_EQ(shader->shader_address % 128, 0u);

        llvm::Expected<std::unique_ptr<llvm::object::ObjectFile>> object = createQCFObjectFile(
            llvm::MemoryBufferRef(llvm::StringRef(reinterpret_cast<const char *>(dk->binary), dk->binary_size),
                                  entry[1]));
        ASSERT_TRUE((bool)object) << llvm::toString(object.takeError());
        /* The code up to the data the kernel keeps after it. */
        const uint32_t split = ebin.data_section_offset && ebin.data_section_offset < ebin.objc.size
                                   ? ebin.data_section_offset
                                   : ebin.objc.size;
        uint32_t texts = 0;
        for (const llvm::object::SectionRef &section : (*object)->sections()) {
            if (!section.isText())
                continue;
            ++texts;
            llvm::Expected<llvm::StringRef> contents = section.getContents();
            ASSERT_TRUE((bool)contents) << llvm::toString(contents.takeError());
            EXPECT_EQ(*contents, llvm::StringRef(reinterpret_cast<const char *>(ebin.objc.data), split));
        }
        EXPECT_EQ(texts, 1u);

        std::vector<uint8_t> want(ebin.objc.data, ebin.objc.data + ebin.objc.size);
        for (uint32_t r = 0; ebin.grel && r < ebin.grel->nof_global_relo; ++r) {
            const cmpbe_chunk_RELO &relocation = ebin.grel->relo[r];
            ASSERT_EQ(relocation.section_idx, 0u);
            const uint32_t width = relocation.kind == cmpbe_chunk_RELO_kind_ABS64 ? 8 : 4;
            ASSERT_TRUE(relocation.kind == cmpbe_chunk_RELO_kind_ABS64 ||
                        relocation.kind == cmpbe_chunk_RELO_kind_ABS32);
            ASSERT_LE((uint64_t)relocation.offset + width, want.size());
            uint64_t word = 0;
            memcpy(&word, &want[relocation.offset], width);
            word += shader->shader_address;
            memcpy(&want[relocation.offset], &word, width);
        }
        cmem_mapping mapping = {};
        ASSERT_EQ(cmem_hmem_map(&shader->code, &mapping), 0);
        const uint8_t *gpu = static_cast<const uint8_t *>(mapping.cpu);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), gpu)) << "the uploaded code differs";
        cmem_mapping_unmap(&mapping);
        const size_t n = 64;
        std::vector<int32_t> a(n), b(n), c(n, -1);
        for (size_t i = 0; i < n; ++i) {
            a[i] = int32_t(i * 7 + 1);
            b[i] = int32_t(i) - 20;
        }
        if (source == add_source) {
            run_elementwise(a.data(), b.data(), c.data(), n);
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(c[i], a[i] + b[i]) << "element " << i;
        }
        release_program();
    }
}

/* Float results through the bytes are the GPU's, bit for bit: over 2^17
 * seeded inputs, fma equals the arithmetic model's fused multiply-add and
 * native_recip, native_rsqrt and native_exp2 the GPU math folder's
 * sequences (their intrinsics expand to the sequences whatever the table
 * instructions); division and square root are the next test's. */
TEST_F(opencl_compute, float_results_are_the_gpu_math_folders_bit_for_bit)
{
    const char source[] =
        "kernel void f(global const float *a, global const float *b, global const float *c, global float *o)\n"
        "{ size_t i = get_global_id(0); float x = a[i], y = b[i], z = c[i];\n"
        "  o[4 * i] = fma(x, y, z); o[4 * i + 1] = native_recip(x); o[4 * i + 2] = native_rsqrt(fabs(y));\n"
        "  o[4 * i + 3] = native_exp2(z); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "f", "", log)) << log;
    const size_t n = size_t(1) << 17;
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    /* Any bit pattern for the arithmetic, NaNs of either sign, infinities
     * and denormals included; exp2 over every exponent, a quarter of its
     * inputs between -2^22 and -2^19, where the sequence's first sum turns
     * negative. */
    std::vector<uint32_t> a(n), b(n), c(n), o(4 * n, 0xDEADBEEFu);
    for (size_t i = 0; i < n; ++i) {
        a[i] = (uint32_t)rng();
        b[i] = (uint32_t)rng();
        c[i] = (uint32_t)rng();
        if (i % 4 == 0)
            c[i] = (c[i] & 0x007FFFFFu) | ((0x92u + (uint32_t)rng() % 3) << 23) | 0x80000000u;
    }
    cl_mem args[4] = { buffer_of(a.data(), n * 4), buffer_of(b.data(), n * 4), buffer_of(c.data(), n * 4),
                       buffer_of(o.data(), 4 * n * 4) };
    for (cl_uint i = 0; i < 4; ++i)
        ASSERT_EQ(clSetKernelArg(kernel, i, sizeof(cl_mem), &args[i]), CL_SUCCESS);
    run(n, 64);
    read(args[3], o.data(), 4 * n * 4);
    const char *const names[4] = { "fma", "native_recip", "native_rsqrt", "native_exp2" };
    uint32_t wrong[4] = {};
    for (size_t i = 0; i < n; ++i) {
        const uint32_t want[4] = {
            cmpbep_emu_fma_f32(a[i], b[i], c[i], 3, 0, 0),
            cfold_kestrin_recip_fast_f32(a[i], 0),
            cfold_kestrin_rsqrt_fast_f32(b[i] & 0x7FFFFFFFu, 0),
            cfold_kestrin_exp2_fast_f32(c[i], 0),
        };
        const bool negative_nan = b[i] > 0xFF800000u;
        for (int k = 0; k < 4; ++k) {
            if (o[4 * i + k] == want[k] || (k == 3 && negative_nan && o[4 * i + k] == (want[k] | 0x80000000u)))
                continue;
            if (wrong[k]++ < 4)
                ADD_FAILURE() << names[k] << " of element " << i << ": " << std::hex << o[4 * i + k] << ", the folder "
                              << want[k] << " (ZUNO_TEST_SEED=" << std::dec << seed << ")";
        }
    }
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(wrong[k], 0u) << names[k];
}

/* Division, native_sqrt, native_sin and native_cos through the bytes are
 * the GPU's, bit for bit, over 2^16 seeded patterns of any kind: the
 * functions are the GPU math folder's evaluators; the folder folds no
 * division, so a / b is checked against the arithmetic model's steps in
 * the code generator's order (refined reciprocal of the denominator, then
 * the scaled product). One named difference: native_cos of a NaN with
 * its sign set keeps the sign on the GPU and loses it in the folder. */
TEST_F(opencl_compute, division_roots_and_sines_are_the_gpus_bit_for_bit)
{
    const char source[] = "kernel void f(global const float *a, global const float *b, global float *o)\n"
                          "{ size_t i = get_global_id(0); o[4 * i] = a[i] / b[i]; o[4 * i + 1] = native_sqrt(a[i]);\n"
                          "  o[4 * i + 2] = native_sin(b[i]); o[4 * i + 3] = native_cos(b[i]); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "f", "", log)) << log;
    const size_t n = size_t(1) << 16;
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    std::vector<uint32_t> a(n), b(n), o(4 * n, 0xDEADBEEFu);
    for (size_t i = 0; i < n; ++i) {
        a[i] = (uint32_t)rng();
        b[i] = (uint32_t)rng();
    }
    cl_mem args[3] = { buffer_of(a.data(), n * 4), buffer_of(b.data(), n * 4), buffer_of(o.data(), 4 * n * 4) };
    for (cl_uint i = 0; i < 3; ++i)
        ASSERT_EQ(clSetKernelArg(kernel, i, sizeof(cl_mem), &args[i]), CL_SUCCESS);
    run(n, 64);
    read(args[2], o.data(), 4 * n * 4);
    auto divide = [](uint32_t x, uint32_t y) {
        const uint32_t ra = cmpbep_emu_frcp_lut_f32(y), ym = cmpbep_emu_frexp_mant_f32(y);
        const uint32_t t = cmpbep_emu_fma_mscale_legacy_f32(ym, ra ^ 0x80000000u, 0x3f800000u, 0, 3, 0);
        const uint32_t r = cmpbep_emu_fma_f32(t, ra, ra, 3, 0, 0);
        return cmpbep_emu_fmul_scale_f32(x, r, -cmpbep_emu_frexp_exp_plain_f32(y), 3, 0);
    };
    const char *const names[4] = { "a / b", "native_sqrt", "native_sin", "native_cos" };
    uint32_t wrong[4] = {};
    for (size_t i = 0; i < n; ++i) {
        const uint32_t want[4] = { divide(a[i], b[i]), cfold_sqrt_f32(a[i]), cfold_sin_f32(b[i], 0),
                                   cfold_cos_f32(b[i], 0) };
        const bool negative_nan = b[i] > 0xFF800000u;
        for (int k = 0; k < 4; ++k) {
            if (o[4 * i + k] == want[k] || (k == 3 && negative_nan && o[4 * i + k] == (want[k] | 0x80000000u)))
                continue;
            if (wrong[k]++ < 4)
                ADD_FAILURE() << names[k] << " of " << std::hex << a[i] << ", " << b[i] << ": " << o[4 * i + k]
                              << ", the model " << want[k] << " (ZUNO_TEST_SEED=" << std::dec << seed << ")";
        }
    }
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(wrong[k], 0u) << names[k];
}

/* The rest of the GPU math folder's evaluators through the bytes are the
 * GPU's, bit for bit, over 2^16 seeded inputs: a quarter any pattern
 * (NaNs, infinities, zeros and denormals included), the rest of moderate
 * magnitude, with a quarter of the second operands small integers (the
 * powers' sign rules), after a row of special pairs. The simulated GPU has
 * the second-generation table instructions: the "fast" exponential and
 * logarithms take their table-2 sequences. */
TEST_F(opencl_compute, the_elementary_functions_are_the_gpus_bit_for_bit)
{
    const char source[] =
        "kernel void f(global const float *a, global const float *b, global float *o)\n"
        "{ size_t i = get_global_id(0); float x = a[i], y = b[i]; global float *r = o + 20 * i;\n"
        "  r[0] = atan(x); r[1] = atan2(x, y); r[2] = asin(x); r[3] = acos(x); r[4] = cbrt(x);\n"
        "  r[5] = sinpi(x); r[6] = cospi(x); r[7] = native_exp(x); r[8] = half_exp(x); r[9] = half_exp2(x);\n"
        "  r[10] = native_log(x); r[11] = half_log(x); r[12] = half_log2(x); r[13] = half_sqrt(x);\n"
        "  r[14] = half_rsqrt(x); r[15] = pow(x, y); r[16] = powr(x, y); r[17] = copysign(x, y);\n"
        "  r[18] = exp2(x); r[19] = native_log2(x); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "f", "", log)) << log;
    const size_t n = size_t(1) << 16, k = 20;
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    std::vector<uint32_t> a(n), b(n), o(k * n, 0xDEADBEEFu);
    for (size_t i = 0; i < n; ++i) {
        a[i] = (uint32_t)rng();
        b[i] = (uint32_t)rng();
        if (i % 4 != 0) {
            a[i] = (a[i] & 0x807FFFFFu) | ((110u + (uint32_t)rng() % 40) << 23);
            b[i] = (b[i] & 0x807FFFFFu) | ((120u + (uint32_t)rng() % 12) << 23);
        }
        if (i % 4 == 1)
            b[i] = cmpbep_emu_cvt_s32_to_f32(int32_t(rng() % 17) - 8, 3);
    }
    const uint32_t specials[][2] = {
        { 0x7f800000u, 0x7f800000u }, { 0xff800000u, 0x7f800000u }, { 0x40000000u, 0x7f800000u },
        { 0xc0000000u, 0x7f800000u }, { 0x7149f2cau, 0xbf800000u }, { 0x00000000u, 0xbf800000u },
        { 0x80000000u, 0x00000000u }, { 0x7fc00000u, 0x80000000u }, { 0xffc00001u, 0x3f800000u },
        { 0x3f800000u, 0x7f800000u }, { 0xbf800000u, 0x40000000u }, { 0xc1000000u, 0x40400000u },
        { 0xc1000000u, 0x3f000000u }, { 0x00000000u, 0xc0400000u }, { 0x80000000u, 0xc0400000u },
        { 0x3f800000u, 0x3f800000u }, { 0xbf800000u, 0xbf800000u }, { 0x00000001u, 0xff800000u },
        { 0x807fffffu, 0x7fffffffu }, { 0x4994aaabu, 0x4f7251a6u }, { 0x7f7fffffu, 0x00800000u },
    };
    for (size_t i = 0; i < sizeof specials / sizeof specials[0]; ++i) {
        a[i] = specials[i][0];
        b[i] = specials[i][1];
    }
    cl_mem args[3] = { buffer_of(a.data(), n * 4), buffer_of(b.data(), n * 4), buffer_of(o.data(), k * n * 4) };
    for (cl_uint i = 0; i < 3; ++i)
        ASSERT_EQ(clSetKernelArg(kernel, i, sizeof(cl_mem), &args[i]), CL_SUCCESS);
    run(n, 64);
    read(args[2], o.data(), k * n * 4);
    const char *const names[k] = { "atan", "atan2", "asin", "acos", "cbrt", "sinpi", "cospi", "native_exp",
                                   "half_exp", "half_exp2", "native_log", "half_log", "half_log2", "half_sqrt",
                                   "half_rsqrt", "pow", "powr", "copysign", "exp2", "native_log2" };
    uint32_t wrong[k] = {};
    for (size_t i = 0; i < n; ++i) {
        const uint32_t x = a[i], y = b[i];
        const uint32_t want[k] = {
            cfold_atan_f32(x), cfold_atan2_f32(x, y), cfold_asin_f32(x), cfold_acos_f32(x), cfold_cbrt_f32(x),
            cfold_sinpi_f32(x), cfold_cospi_f32(x), cfold_exp_fast_table2_f32(x), cfold_half_exp_f32(x),
            cfold_half_exp2_f32(x), cfold_log_fast_table2_f32(x), cfold_half_log_f32(x), cfold_half_log2_f32(x),
            cfold_half_sqrt_f32(x), cfold_half_rsqrt_f32(x), cfold_pow_f32(x, y), cfold_powr_f32(x, y),
            cfold_copysign_f32(x, y), cfold_exp2_f32(x), cfold_kestrin_log2_fast_f32(x, 1),
        };
        /* The one named difference: sinpi and cospi of an infinity are an
         * invalid sum, whose NaN carries the GPU's payload code in the
         * folder (0x7fc80000) and none in the simulator (0x7fc00000). */
        const bool invalid_sum = (x & 0x7fffffffu) == 0x7f800000u;
        for (size_t f = 0; f < k; ++f) {
            if (o[k * i + f] == want[f] ||
                ((f == 5 || f == 6) && invalid_sum && o[k * i + f] == (want[f] & ~0x00080000u)))
                continue;
            if (wrong[f]++ < 4)
                ADD_FAILURE() << names[f] << " of " << std::hex << x << ", " << y << ": " << o[k * i + f]
                              << ", the folder " << want[f] << " (ZUNO_TEST_SEED=" << std::dec << seed << ")";
        }
    }
    for (size_t f = 0; f < k; ++f)
        EXPECT_EQ(wrong[f], 0u) << names[f];
}

/* The GPU intrinsic folder's integer and rounding rules are the GPU's: the
 * built-ins that are one intrinsic call each, run on the simulated GPU over
 * 2^14 seeded operand triples (extremes included), equal what
 * kestrinConstantFoldCall folds the same calls to. One call is not folded:
 * rint of a NaN, which the GPU passes through without quieting it. */
TEST_F(opencl_compute, folded_gpu_intrinsic_calls_are_the_gpus_results)
{
    const char source[] =
        "kernel void f(global const int *a, global const int *b, global const int *c, global int *o)\n"
        "{ size_t i = get_global_id(0); int x = a[i], y = b[i], z = c[i]; uint ux = x, uy = y;\n"
        "  int lo = min(y, z), hi = max(y, z); global int *r = o + 16 * i;\n"
        "  r[0] = add_sat(x, y); r[1] = sub_sat(x, y); r[2] = (int)add_sat(ux, uy); r[3] = (int)sub_sat(ux, uy);\n"
        "  r[4] = hadd(x, y); r[5] = rhadd(x, y); r[6] = (int)rhadd(ux, uy); r[7] = (int)abs_diff(x, y);\n"
        "  r[8] = rotate(x, y); r[9] = clz(x); r[10] = (int)abs(x); r[11] = clamp(x, lo, hi);\n"
        "  float fx = as_float(x), fy = as_float(y), fz = as_float(z);\n"
        "  r[12] = as_int(rint(fx)); r[13] = as_int(fmax(fx, fy)); r[14] = as_int(fmin(fx, fy));\n"
        "  r[15] = as_int(clamp(fx, fmin(fy, fz), fmax(fy, fz))); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "f", "", log)) << log;
    const size_t n = size_t(1) << 14, k = 16;
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    static const uint32_t extremes[] = { 0u, 1u, 0x7fffffffu, 0x80000000u, 0xffffffffu, 31u, 32u, 33u };
    std::vector<uint32_t> a(n), b(n), c(n), o(k * n, 0xDEADBEEFu);
    for (size_t i = 0; i < n; ++i) {
        a[i] = i % 8 == 0 ? extremes[rng() % 8] : (uint32_t)rng();
        b[i] = i % 4 == 1 ? extremes[rng() % 8] : (uint32_t)rng();
        c[i] = (uint32_t)rng();
    }
    cl_mem args[4] = { buffer_of(a.data(), n * 4), buffer_of(b.data(), n * 4), buffer_of(c.data(), n * 4),
                       buffer_of(o.data(), k * n * 4) };
    for (cl_uint i = 0; i < 4; ++i)
        ASSERT_EQ(clSetKernelArg(kernel, i, sizeof(cl_mem), &args[i]), CL_SUCCESS);
    run(n, 64);
    read(args[3], o.data(), k * n * 4);

    using namespace llvm::KestrinIntrinsic;
    llvm::LLVMContext ctx;
    llvm::Module m("fold", ctx);
    llvm::Type *i32 = llvm::Type::getInt32Ty(ctx), *f32 = llvm::Type::getFloatTy(ctx);
    auto fold = [&](unsigned id, std::vector<llvm::Type *> tys, std::vector<uint32_t> ops) -> uint64_t {
        llvm::Function *fn = llvm::kestrinGetIntrinsicDeclaration(&m, id, tys);
        if (!fn)
            return ~uint64_t(0);
        const bool fp = tys[0]->isFloatTy();
        std::vector<llvm::Constant *> cs;
        for (uint32_t v : ops)
            cs.push_back(fp ? llvm::ConstantFP::get(ctx, llvm::APFloat(llvm::APFloat::IEEEsingle(), llvm::APInt(32, v)))
                            : llvm::ConstantInt::get(i32, v));
        llvm::Constant *r = llvm::kestrinConstantFoldCall(fn, cs, tys[0], 0);
        if (!r)
            return ~uint64_t(0);
        if (const auto *f = llvm::dyn_cast<llvm::ConstantFP>(r))
            return f->getValueAPF().bitcastToAPInt().getZExtValue();
        return llvm::cast<llvm::ConstantInt>(r)->getZExtValue();
    };
    const char *const names[k] = { "add_sat", "sub_sat", "add_sat u", "sub_sat u", "hadd", "rhadd", "rhadd u",
                                   "abs_diff", "rotate", "clz", "abs", "clamp", "rint", "fmax", "fmin", "fclamp" };
    uint32_t wrong[k] = {};
    for (size_t i = 0; i < n; ++i) {
        const uint32_t x = a[i], y = b[i], z = c[i];
        const uint32_t lo = int32_t(y) < int32_t(z) ? y : z, hi = int32_t(y) < int32_t(z) ? z : y;
        const uint32_t flo = (uint32_t)fold(kestrin_fmin, { f32 }, { y, z });
        const uint32_t fhi = (uint32_t)fold(kestrin_fmax, { f32 }, { y, z });
        const uint64_t want[k] = {
            fold(kestrin_add_sats, { i32 }, { x, y }),     fold(kestrin_sub_sats, { i32 }, { x, y }),
            fold(kestrin_add_satu, { i32 }, { x, y }),     fold(kestrin_sub_satu, { i32 }, { x, y }),
            fold(kestrin_hadds, { i32 }, { x, y }),        fold(kestrin_rhadds, { i32 }, { x, y }),
            fold(kestrin_rhaddu, { i32 }, { x, y }),       fold(kestrin_abs_diffs, { i32 }, { x, y }),
            fold(kestrin_rotate, { i32, i32 }, { x, y }),  fold(kestrin_clz, { i32 }, { x }),
            fold(kestrin_abs, { i32 }, { x }),             fold(kestrin_clamps, { i32, i32, i32 }, { x, lo, hi }),
            fold(kestrin_fround_even, { f32 }, { x }),     fold(kestrin_fmax, { f32 }, { x, y }),
            fold(kestrin_fmin, { f32 }, { x, y }),         fold(kestrin_fclamp, { f32, f32, f32 }, { x, flo, fhi }),
        };
        const bool nan = (x & 0x7fffffffu) > 0x7f800000u;
        for (size_t f = 0; f < k; ++f) {
            if (o[k * i + f] == want[f] || (f == 12 && nan && want[f] == ~uint64_t(0) && o[k * i + f] == x))
                continue;
            if (wrong[f]++ < 4)
                ADD_FAILURE() << names[f] << " of " << std::hex << x << ", " << y << ", " << z << ": "
                              << o[k * i + f] << ", the folder " << want[f] << " (ZUNO_TEST_SEED=" << std::dec
                              << seed << ")";
        }
    }
    for (size_t f = 0; f < k; ++f)
        EXPECT_EQ(wrong[f], 0u) << names[f];
}

/* The binary16 reciprocal, reciprocal square root and square root
 * intrinsics over every binary16 pattern, and the fused multiply-adds in
 * each rounding over seeded patterns: the GPU's bits are
 * the folder's. */
TEST_F(opencl_compute, folded_half_and_rounded_fma_calls_are_the_gpus_results)
{
    const char half_source[] =
        "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
        "half __attribute__((overloadable)) __builtin_kestrin_recip(half);\n"
        "half __attribute__((overloadable)) __builtin_kestrin_recip_fast(half);\n"
        "half __attribute__((overloadable)) __builtin_kestrin_rsqrt(half);\n"
        "half __attribute__((overloadable)) __builtin_kestrin_sqrt(half);\n"
        "half2 __attribute__((overloadable)) __builtin_kestrin_rsqrt(half2);\n"
        "half __attribute__((overloadable)) __builtin_kestrin_sqrt_fast(half);\n"
        "kernel void h(global const ushort *a, global ushort *o)\n"
        "{ size_t i = get_global_id(0); half x = as_half(a[i]); global ushort *r = o + 7 * i;\n"
        "  r[0] = as_ushort(__builtin_kestrin_recip(x)); r[1] = as_ushort(__builtin_kestrin_recip_fast(x));\n"
        "  r[2] = as_ushort(__builtin_kestrin_rsqrt(x)); r[3] = as_ushort(__builtin_kestrin_sqrt(x));\n"
        "  r[4] = as_ushort(__builtin_kestrin_rsqrt((half2)(as_half((ushort)(a[i] ^ 0x8000u)), x)).y);\n"
        "  r[5] = as_ushort(sqrt(x)); r[6] = as_ushort(__builtin_kestrin_sqrt_fast(x)); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(half_source, "h", "", log)) << log;
    const size_t n = 0x10000, rows = 7, folded_rows = 5;
    std::vector<uint16_t> a(n), o(rows * n, 0xDEAD);
    for (size_t i = 0; i < n; ++i)
        a[i] = uint16_t(i);
    cl_mem ha = buffer_of(a.data(), n * 2), ho = buffer_of(o.data(), rows * n * 2);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &ha), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &ho), CL_SUCCESS);
    run(n, 64);
    read(ho, o.data(), rows * n * 2);
    /* Row 4 is a two-lane call's second lane; rows 5 and 6 are OpenCL's
     * sqrt of a half and the fast root that mediump and relaxed-precision
     * shaders' sqrt become, which have no half twin in the folder. */
    const char *const half_names[rows] = { "recip", "recip.fast", "rsqrt", "sqrt", "rsqrt lane 1", "OpenCL sqrt",
                                           "sqrt.fast" };
    uint32_t wrong[rows] = {};
    for (uint32_t h = 0; h < n; ++h) {
        const uint32_t want[folded_rows] = { cfold_recip_f16(h), cfold_recip_f16(h), cfold_rsqrt_f16(h),
                                             cfold_sqrt_f16(h), cfold_rsqrt_f16(h) };
        for (size_t f = 0; f < folded_rows; ++f) {
            if (o[rows * h + f] != (want[f] & 0xFFFFu) && wrong[f]++ < 4)
                ADD_FAILURE() << half_names[f] << " of half 0x" << std::hex << h << ": 0x" << o[rows * h + f]
                              << ", the folder 0x" << want[f];
        }
        /* Every root: a zero and +infinity are their own roots, a NaN or
         * a negative gives a NaN, any other half is within 2 ulp of the
         * rounded root (the estimate's root has no refinement step). */
        const bool nan_in = (h & 0x7fffu) > 0x7c00u || (h > 0x8000u && (h & 0x7fffu) <= 0x7c00u);
        _Float16 in;
        memcpy(&in, &h, 2);
        const _Float16 exact = (_Float16)std::sqrt((double)in);
        uint16_t exact_bits;
        memcpy(&exact_bits, &exact, 2);
        for (size_t f : { size_t(3), size_t(5), size_t(6) }) {
            const uint16_t got = o[rows * h + f];
            const bool got_nan = (got & 0x7fffu) > 0x7c00u;
            const bool ok = nan_in ? got_nan
                            : (h & 0x7fffu) == 0 || h == 0x7c00u
                                ? got == h
                                : !got_nan && got < 0x7c00u && std::abs(int(got) - int(exact_bits)) <= 2;
            if (!ok && wrong[f]++ < 4)
                ADD_FAILURE() << half_names[f] << " of half 0x" << std::hex << h << ": 0x" << got
                              << ", the rounded root 0x" << exact_bits;
        }
    }
    for (size_t f = 0; f < rows; ++f)
        EXPECT_EQ(wrong[f], 0u) << half_names[f];
    /* The cases that matter, written down: +inf, the zeros, the smallest
     * denormal (whose root is exact) and two exact roots. */
    const struct {
        uint16_t x, root;
    } named[] = { { 0x7c00, 0x7c00 }, { 0x0000, 0x0000 }, { 0x8000, 0x8000 }, { 0x0001, 0x0c00 },
                  { 0x3c00, 0x3c00 }, { 0x4400, 0x4000 } };
    for (const auto &c : named)
        for (size_t f : { size_t(3), size_t(5), size_t(6) })
            EXPECT_EQ(o[rows * c.x + f], c.root) << half_names[f] << " of half 0x" << std::hex << c.x;
    release_program();

    const char fma_source[] =
        "float __attribute__((overloadable)) __builtin_kestrin_fma_round_up(float, float, float);\n"
        "float __attribute__((overloadable)) __builtin_kestrin_fma_round_down(float, float, float);\n"
        "float __attribute__((overloadable)) __builtin_kestrin_fma_round_tz(float, float, float);\n"
        "float __attribute__((overloadable)) __builtin_kestrin_fma_round_ne(float, float, float);\n"
        "kernel void f(global const float *a, global const float *b, global const float *c, global float *o)\n"
        "{ size_t i = get_global_id(0); float x = a[i], y = b[i], z = c[i]; global float *r = o + 4 * i;\n"
        "  r[0] = __builtin_kestrin_fma_round_up(x, y, z); r[1] = __builtin_kestrin_fma_round_down(x, y, z);\n"
        "  r[2] = __builtin_kestrin_fma_round_tz(x, y, z); r[3] = __builtin_kestrin_fma_round_ne(x, y, z); }\n";
    ASSERT_TRUE(make_kernel(fma_source, "f", "", log)) << log;
    const size_t m = size_t(1) << 14;
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    std::vector<uint32_t> x(m), y(m), z(m), r(4 * m, 0xDEADBEEFu);
    for (size_t i = 0; i < m; ++i) {
        x[i] = (uint32_t)rng();
        y[i] = (uint32_t)rng();
        z[i] = (uint32_t)rng();
        /* Mostly operands whose product meets the addend, so that the
         * rounding of a real sum is what is compared. */
        if (i % 4 != 0) {
            x[i] = (x[i] & 0x807FFFFFu) | ((120u + (uint32_t)rng() % 16) << 23);
            y[i] = (y[i] & 0x807FFFFFu) | ((120u + (uint32_t)rng() % 16) << 23);
            z[i] = (z[i] & 0x807FFFFFu) | ((113u + (uint32_t)rng() % 30) << 23);
        }
    }
    cl_mem args[4] = { buffer_of(x.data(), m * 4), buffer_of(y.data(), m * 4), buffer_of(z.data(), m * 4),
                       buffer_of(r.data(), 4 * m * 4) };
    for (cl_uint i = 0; i < 4; ++i)
        ASSERT_EQ(clSetKernelArg(kernel, i, sizeof(cl_mem), &args[i]), CL_SUCCESS);
    run(m, 64);
    read(args[3], r.data(), 4 * m * 4);
    using namespace llvm::KestrinIntrinsic;
    llvm::LLVMContext ctx;
    llvm::Module module("fold", ctx);
    llvm::Type *f32 = llvm::Type::getFloatTy(ctx);
    const unsigned ids[4] = { kestrin_fma_round_up, kestrin_fma_round_down, kestrin_fma_round_tz,
                              kestrin_fma_round_ne };
    const char *const fma_names[4] = { "fma.round.up", "fma.round.down", "fma.round.tz", "fma.round.ne" };
    uint32_t fma_wrong[4] = {};
    for (size_t i = 0; i < m; ++i)
        for (int f = 0; f < 4; ++f) {
            llvm::Function *fn = llvm::kestrinGetIntrinsicDeclaration(&module, ids[f], { f32 });
            ASSERT_NE(fn, nullptr);
            std::vector<llvm::Constant *> ops;
            for (uint32_t v : { x[i], y[i], z[i] })
                ops.push_back(llvm::ConstantFP::get(ctx, llvm::APFloat(llvm::APFloat::IEEEsingle(), llvm::APInt(32, v))));
            llvm::Constant *folded = llvm::kestrinConstantFoldCall(fn, ops, f32, 0);
            /* Unfolded (NaN operands, for one) is exact by construction. */
            if (!folded)
                continue;
            const uint32_t want =
                (uint32_t)llvm::cast<llvm::ConstantFP>(folded)->getValueAPF().bitcastToAPInt().getZExtValue();
            if (r[4 * i + f] != want && fma_wrong[f]++ < 4)
                ADD_FAILURE() << fma_names[f] << " of " << std::hex << x[i] << ", " << y[i] << ", " << z[i] << ": "
                              << r[4 * i + f] << ", the folder " << want << " (ZUNO_TEST_SEED=" << std::dec << seed
                              << ")";
        }
    for (int f = 0; f < 4; ++f)
        EXPECT_EQ(fma_wrong[f], 0u) << fma_names[f];
}

/* The directed roundings on halves: fptrunc.up, .down and .tz of a float
 * to a half, and fma.round.up, .down, .tz and .ne of three halves, on the
 * cases where the modes part (ties and their neighbours, results among the
 * half denormals, at and past the largest half, exact cancellation) and on
 * seeded ones: the GPU's bits are the folder's, and the hard cases' bits
 * are the ones written down. An invalid operation's NaN is matched as a
 * NaN: the folder gives it the GPU's payload code, the simulator none. */
TEST_F(opencl_compute, directed_half_narrowings_and_fmas_are_the_folders_results)
{
    const char source[] =
        "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
        "half __attribute__((overloadable)) __builtin_kestrin_fptrunc_up(float);\n"
        "half __attribute__((overloadable)) __builtin_kestrin_fptrunc_down(float);\n"
        "half __attribute__((overloadable)) __builtin_kestrin_fptrunc_tz(float);\n"
        "half __attribute__((overloadable)) __builtin_kestrin_fma_round_up(half, half, half);\n"
        "half __attribute__((overloadable)) __builtin_kestrin_fma_round_down(half, half, half);\n"
        "half __attribute__((overloadable)) __builtin_kestrin_fma_round_tz(half, half, half);\n"
        "half __attribute__((overloadable)) __builtin_kestrin_fma_round_ne(half, half, half);\n"
        "kernel void k(global const uint *w, global const ushort *h, global ushort *o)\n"
        "{ size_t i = get_global_id(0); float f = as_float(w[i]); global ushort *r = o + 7 * i;\n"
        "  half x = as_half(h[3 * i]), y = as_half(h[3 * i + 1]), z = as_half(h[3 * i + 2]);\n"
        "  r[0] = as_ushort(__builtin_kestrin_fptrunc_up(f)); r[1] = as_ushort(__builtin_kestrin_fptrunc_down(f));\n"
        "  r[2] = as_ushort(__builtin_kestrin_fptrunc_tz(f));\n"
        "  r[3] = as_ushort(__builtin_kestrin_fma_round_up(x, y, z));\n"
        "  r[4] = as_ushort(__builtin_kestrin_fma_round_down(x, y, z));\n"
        "  r[5] = as_ushort(__builtin_kestrin_fma_round_tz(x, y, z));\n"
        "  r[6] = as_ushort(__builtin_kestrin_fma_round_ne(x, y, z)); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
    /* Floats narrowed: {float, up, down, toward zero}. */
    struct narrowing {
        uint32_t f;
        uint16_t up, down, tz;
    };
    const narrowing narrowings[] = {
        { 0x3f801000, 0x3c01, 0x3c00, 0x3c00 }, /* 1 + 2^-11, a tie */
        { 0xbf801000, 0xbc00, 0xbc01, 0xbc00 },
        { 0x3f801001, 0x3c01, 0x3c00, 0x3c00 }, { 0x3f800fff, 0x3c01, 0x3c00, 0x3c00 },
        { 0x3f800000, 0x3c00, 0x3c00, 0x3c00 }, /* exact */
        { 0x33000000, 0x0001, 0x0000, 0x0000 }, /* 2^-25, half the smallest denormal */
        { 0xb3000000, 0x8000, 0x8001, 0x8000 },
        { 0x33c00000, 0x0002, 0x0001, 0x0001 }, /* 1.5 2^-24 */
        { 0x00000001, 0x0001, 0x0000, 0x0000 }, /* a single denormal */
        { 0x80000001, 0x8000, 0x8001, 0x8000 },
        { 0x387fe000, 0x0400, 0x03ff, 0x03ff }, /* between the largest denormal and the smallest normal */
        { 0x477fe000, 0x7bff, 0x7bff, 0x7bff }, /* 65504, the largest half */
        { 0x477ff000, 0x7c00, 0x7bff, 0x7bff }, /* 65520 */
        { 0x477fe001, 0x7c00, 0x7bff, 0x7bff },
        { 0xc77fe001, 0xfbff, 0xfc00, 0xfbff },
        { 0x7f7fffff, 0x7c00, 0x7bff, 0x7bff }, /* the largest float */
        { 0xff7fffff, 0xfbff, 0xfc00, 0xfbff },
        { 0x7f800000, 0x7c00, 0x7c00, 0x7c00 }, { 0xff800000, 0xfc00, 0xfc00, 0xfc00 },
        { 0x80000000, 0x8000, 0x8000, 0x8000 },
    };
    /* Half fused multiply-adds: {x, y, z, up, down, toward zero, nearest}. */
    struct fma_case {
        uint16_t x, y, z, up, down, tz, ne;
    };
    const fma_case fmas[] = {
        { 0x3c00, 0x3c00, 0x1000, 0x3c01, 0x3c00, 0x3c00, 0x3c00 }, /* 1 + 2^-11: a tie, to even */
        { 0x3c00, 0x3c00, 0x1600, 0x3c02, 0x3c01, 0x3c01, 0x3c02 }, /* 1 + 1.5 2^-10: a tie, to even */
        { 0xbc00, 0x3c00, 0x9000, 0xbc00, 0xbc01, 0xbc00, 0xbc00 },
        { 0x3c01, 0x3c01, 0x0000, 0x3c03, 0x3c02, 0x3c02, 0x3c02 }, /* 1 + 2^-9 + 2^-20 */
        { 0x0400, 0x3801, 0x0000, 0x0201, 0x0200, 0x0200, 0x0200 }, /* 512.5 2^-24: a denormal tie */
        { 0x0001, 0x3400, 0x0000, 0x0001, 0x0000, 0x0000, 0x0000 }, /* 2^-26 */
        { 0x8001, 0x3400, 0x0000, 0x8000, 0x8001, 0x8000, 0x8000 },
        { 0x0001, 0x3800, 0x8000, 0x0001, 0x0000, 0x0000, 0x0000 }, /* 2^-25: a tie at zero */
        { 0x0001, 0x3a00, 0x0000, 0x0001, 0x0000, 0x0000, 0x0001 }, /* 0.75 2^-24 */
        { 0x7bff, 0x3c01, 0x0000, 0x7c00, 0x7bff, 0x7bff, 0x7c00 }, /* past the largest half */
        { 0x7bff, 0x3c00, 0x5000, 0x7c00, 0x7bff, 0x7bff, 0x7c00 }, /* 65536 */
        { 0x7bff, 0x3c00, 0x4c00, 0x7c00, 0x7bff, 0x7bff, 0x7c00 }, /* 65520: the overflow tie, to "even" */
        { 0x7bff, 0x3c00, 0x4b00, 0x7c00, 0x7bff, 0x7bff, 0x7bff }, /* 65518: below it */
        { 0xfbff, 0x3c01, 0x0000, 0xfbff, 0xfc00, 0xfbff, 0xfc00 },
        { 0x3c00, 0x3c00, 0xbc00, 0x0000, 0x8000, 0x0000, 0x0000 }, /* exact cancellation */
        { 0x7c00, 0x3c00, 0x3c00, 0x7c00, 0x7c00, 0x7c00, 0x7c00 },
        { 0x7c00, 0x0000, 0x3c00, 0x7e00, 0x7e00, 0x7e00, 0x7e00 }, /* invalid: a NaN */
    };
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    const size_t n = 4096;
    std::vector<uint32_t> w(n);
    std::vector<uint16_t> h(3 * n), o(7 * n, 0xDEAD);
    for (size_t i = 0; i < n; ++i) {
        w[i] = (uint32_t)rng();
        /* Mostly floats near or inside the half range. */
        if (i % 4 != 0)
            w[i] = (w[i] & 0x807FFFFFu) | ((100u + (uint32_t)rng() % 45) << 23);
        for (int k = 0; k < 3; ++k) {
            uint16_t v = uint16_t(rng());
            if (i % 4 != 0)
                v = uint16_t((v & 0x83FFu) | ((k == 2 ? 2u + (uint32_t)rng() % 27 : 8u + (uint32_t)rng() % 15) << 10));
            h[3 * i + k] = v;
        }
    }
    const size_t nn = sizeof narrowings / sizeof narrowings[0], nf = sizeof fmas / sizeof fmas[0];
    for (size_t i = 0; i < nn; ++i)
        w[i] = narrowings[i].f;
    for (size_t i = 0; i < nf; ++i) {
        h[3 * i] = fmas[i].x;
        h[3 * i + 1] = fmas[i].y;
        h[3 * i + 2] = fmas[i].z;
    }
    cl_mem args[3] = { buffer_of(w.data(), n * 4), buffer_of(h.data(), 3 * n * 2), buffer_of(o.data(), 7 * n * 2) };
    for (cl_uint i = 0; i < 3; ++i)
        ASSERT_EQ(clSetKernelArg(kernel, i, sizeof(cl_mem), &args[i]), CL_SUCCESS);
    run(n, 64);
    read(args[2], o.data(), 7 * n * 2);

    using namespace llvm::KestrinIntrinsic;
    llvm::LLVMContext ctx;
    llvm::Module module("fold", ctx);
    llvm::Type *f16 = llvm::Type::getHalfTy(ctx), *f32 = llvm::Type::getFloatTy(ctx);
    const unsigned ids[7] = { kestrin_fptrunc_up,    kestrin_fptrunc_down,   kestrin_fptrunc_tz,    kestrin_fma_round_up,
                              kestrin_fma_round_down, kestrin_fma_round_tz, kestrin_fma_round_ne };
    const char *const names[7] = { "fptrunc.up",    "fptrunc.down",   "fptrunc.tz",  "fma.round.up",
                                   "fma.round.down", "fma.round.tz", "fma.round.ne" };
    llvm::Function *fns[7];
    for (int f = 0; f < 7; ++f) {
        fns[f] = f < 3 ? llvm::kestrinGetIntrinsicDeclaration(&module, ids[f], { f16, f32 })
                       : llvm::kestrinGetIntrinsicDeclaration(&module, ids[f], { f16 });
        ASSERT_NE(fns[f], nullptr) << names[f];
    }
    auto constant = [&](llvm::Type *t, unsigned bits, uint32_t v) -> llvm::Constant * {
        return llvm::ConstantFP::get(ctx, llvm::APFloat(t->getFltSemantics(), llvm::APInt(bits, v)));
    };
    auto is_nan16 = [](uint32_t v) { return (v & 0x7C00u) == 0x7C00u && (v & 0x3FFu); };
    uint32_t wrong[7] = {};
    for (size_t i = 0; i < n; ++i)
        for (int f = 0; f < 7; ++f) {
            std::vector<llvm::Constant *> ops;
            if (f < 3)
                ops.push_back(constant(f32, 32, w[i]));
            else
                for (int k = 0; k < 3; ++k)
                    ops.push_back(constant(f16, 16, h[3 * i + k]));
            llvm::Constant *folded = llvm::kestrinConstantFoldCall(fns[f], ops, f16, 0);
            ASSERT_NE(folded, nullptr) << names[f];
            const uint32_t want =
                (uint32_t)llvm::cast<llvm::ConstantFP>(folded)->getValueAPF().bitcastToAPInt().getZExtValue();
            const uint32_t got = o[7 * i + f];
            /* The hard cases' bits as written down. */
            if (f < 3 && i < nn) {
                const uint16_t listed[3] = { narrowings[i].up, narrowings[i].down, narrowings[i].tz };
                EXPECT_EQ(want, listed[f]) << names[f] << " of float 0x" << std::hex << w[i] << " folded";
            }
            if (f >= 3 && i < nf) {
                const uint16_t listed[4] = { fmas[i].up, fmas[i].down, fmas[i].tz, fmas[i].ne };
                if (!is_nan16(listed[f - 3]))
                    EXPECT_EQ(want, listed[f - 3]) << names[f] << " of halves 0x" << std::hex << fmas[i].x << ", 0x"
                                                   << fmas[i].y << ", 0x" << fmas[i].z << " folded";
                else
                    EXPECT_TRUE(is_nan16(want) && is_nan16(got)) << names[f] << " of an invalid product";
            }
            if (got == want || (f >= 3 && is_nan16(got) && is_nan16(want)))
                continue;
            if (wrong[f]++ < 4)
                ADD_FAILURE() << names[f] << " case " << i << std::hex << ": 0x" << got << ", the folder 0x" << want
                              << " (ZUNO_TEST_SEED=" << std::dec << seed << ")";
        }
    for (int f = 0; f < 7; ++f)
        EXPECT_EQ(wrong[f], 0u) << names[f];
}

/* The rounding conversions fold to the GPU's results: float to int and
 * uint and int and uint to float in each explicit rounding mode, and frexp,
 * over 2^14 seeded patterns (NaNs, infinities and the integer extremes
 * included). frexp's mantissa of a NaN is not folded: the GPU passes it
 * through without quieting it. */
TEST_F(opencl_compute, folded_rounding_conversions_are_the_gpus_results)
{
    const char source[] =
        "kernel void f(global const int *a, global int *o)\n"
        "{ size_t i = get_global_id(0); int x = a[i]; uint u = x; float fx = as_float(x); global int *r = o + 14 * i;\n"
        "  r[0] = convert_int_rte(fx); r[1] = convert_int_rtz(fx); r[2] = convert_int_rtp(fx);\n"
        "  r[3] = convert_int_rtn(fx); r[4] = (int)convert_uint_rtz(fx); r[5] = (int)convert_uint_rtp(fx);\n"
        "  r[6] = as_int(convert_float_rte(x)); r[7] = as_int(convert_float_rtz(x));\n"
        "  r[8] = as_int(convert_float_rtp(x)); r[9] = as_int(convert_float_rtn(x));\n"
        "  r[10] = as_int(convert_float_rtz(u)); r[11] = as_int(convert_float_rtp(u));\n"
        "  int e; r[12] = as_int(frexp(fx, &e)); r[13] = e; }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "f", "", log)) << log;
    const size_t n = size_t(1) << 14, k = 14;
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    static const uint32_t extremes[] = { 0u, 0x80000000u, 0x7fffffffu, 0xffffffffu, 0x7f800000u,
                                         0xff800000u, 0x4f000000u, 0xcf000000u, 0x4f800000u, 0x7fc00000u };
    std::vector<uint32_t> a(n), o(k * n, 0xDEADBEEFu);
    for (size_t i = 0; i < n; ++i) {
        a[i] = (uint32_t)rng();
        if (i % 2)
            a[i] = (a[i] & 0x807fffffu) | ((120u + (uint32_t)rng() % 40) << 23);
        if (i % 16 == 0)
            a[i] = extremes[rng() % 10];
    }
    cl_mem args[2] = { buffer_of(a.data(), n * 4), buffer_of(o.data(), k * n * 4) };
    for (cl_uint i = 0; i < 2; ++i)
        ASSERT_EQ(clSetKernelArg(kernel, i, sizeof(cl_mem), &args[i]), CL_SUCCESS);
    run(n, 64);
    read(args[1], o.data(), k * n * 4);

    using namespace llvm::KestrinIntrinsic;
    llvm::LLVMContext ctx;
    llvm::Module m("fold", ctx);
    llvm::Type *i32 = llvm::Type::getInt32Ty(ctx), *f32 = llvm::Type::getFloatTy(ctx);
    auto fold = [&](unsigned id, llvm::Type *to, llvm::Type *from, uint32_t v) -> uint64_t {
        llvm::Function *fn = id == kestrin_frexpm ? llvm::kestrinGetIntrinsicDeclaration(&m, id, { to })
                                                  : llvm::kestrinGetIntrinsicDeclaration(&m, id, { to, from });
        if (!fn)
            return ~uint64_t(0);
        llvm::Constant *c = from->isFloatTy()
                                ? (llvm::Constant *)llvm::ConstantFP::get(
                                      ctx, llvm::APFloat(llvm::APFloat::IEEEsingle(), llvm::APInt(32, v)))
                                : llvm::ConstantInt::get(i32, v);
        llvm::Constant *r = llvm::kestrinConstantFoldCall(fn, { c }, to, 0);
        if (!r)
            return ~uint64_t(0);
        if (const auto *f = llvm::dyn_cast<llvm::ConstantFP>(r))
            return f->getValueAPF().bitcastToAPInt().getZExtValue();
        return llvm::cast<llvm::ConstantInt>(r)->getZExtValue();
    };
    const char *const names[k] = { "int rte", "int rtz", "int rtp", "int rtn", "uint rtz", "uint rtp", "float rte",
                                   "float rtz", "float rtp", "float rtn", "float rtz u", "float rtp u",
                                   "frexp mantissa", "frexp exponent" };
    uint32_t wrong[k] = {};
    for (size_t i = 0; i < n; ++i) {
        const uint32_t x = a[i];
        const uint64_t want[k] = {
            fold(kestrin_fptosi_te, i32, f32, x),   fold(kestrin_fptosi_tz, i32, f32, x),
            fold(kestrin_fptosi_up, i32, f32, x),   fold(kestrin_fptosi_down, i32, f32, x),
            fold(kestrin_fptoui_tz, i32, f32, x),   fold(kestrin_fptoui_up, i32, f32, x),
            fold(kestrin_sitofp_te, f32, i32, x),   fold(kestrin_sitofp_tz, f32, i32, x),
            fold(kestrin_sitofp_up, f32, i32, x),   fold(kestrin_sitofp_down, f32, i32, x),
            fold(kestrin_uitofp_tz, f32, i32, x),   fold(kestrin_uitofp_up, f32, i32, x),
            fold(kestrin_frexpm, f32, f32, x),      fold(kestrin_frexpe, i32, f32, x),
        };
        const bool nan = (x & 0x7fffffffu) > 0x7f800000u;
        for (size_t f = 0; f < k; ++f) {
            if (o[k * i + f] == want[f] || (f == 12 && nan && want[f] == ~uint64_t(0) && o[k * i + f] == x))
                continue;
            if (wrong[f]++ < 4)
                ADD_FAILURE() << names[f] << " of " << std::hex << x << ": " << o[k * i + f] << ", the folder "
                              << want[f] << " (ZUNO_TEST_SEED=" << std::dec << seed << ")";
        }
    }
    for (size_t f = 0; f < k; ++f)
        EXPECT_EQ(wrong[f], 0u) << names[f];
}

/* Kernels without GPU built-ins give on the simulated GPU what LLVM's IR
 * interpreter gives for the front end's module of the same source: loops,
 * branches, 32- and 64-bit integer and float arithmetic, a private array,
 * one work-item over seeded inputs. */
TEST_F(opencl_compute, kernels_without_gpu_built_ins_match_llvms_interpreter)
{
    const char *const sources[] = {
        "kernel void k(global int *out, global const int *in, int n)\n"
        "{ int acc = 7; for (int i = 0; i < n; ++i) { int v = in[i];\n"
        "    if (v & 1) acc += v * 3; else acc ^= v >> 2;\n"
        "    out[i] = acc - (int)((unsigned)v >> 29) + (v < acc ? 5 : -9); } }\n",
        "kernel void k(global long *out, global const int *in, int n)\n"
        "{ long s = 1; for (int i = 0; i < n; ++i) { long v = in[i];\n"
        "    s = s * 6364136223846793005L + v; out[i] = (s >> 17) ^ (long)((ulong)s >> 41); } }\n",
        "kernel void k(global float *out, global const int *in, int n)\n"
        "{ float t[8]; for (int j = 0; j < 8; ++j) t[j] = (float)j * 0.5f;\n"
        "  for (int i = 0; i < n; ++i) { float x = (float)in[i] * 0.001f;\n"
        "    t[in[i] & 7] += x * x - 1.5f; out[i] = t[(in[i] >> 3) & 7] + x; } }\n",
    };
    LLVMLinkInInterpreter();
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    const int n = 96;
    for (const char *source : sources) {
        SCOPED_TRACE(source);
        std::vector<int32_t> in(n);
        for (int32_t &v : in)
            v = (int32_t)rng();
        const size_t width = strstr(source, "global long") ? 8 : 4;
        std::vector<uint8_t> gpu(n * width, 0xA5), host(n * width, 0x5A);

        std::string log;
        ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
        cl_mem mo = buffer_of(gpu.data(), gpu.size()), mi = buffer_of(in.data(), n * 4);
        ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mo), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mi), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(int), &n), CL_SUCCESS);
        run(1, 1);
        read(mo, gpu.data(), gpu.size());
        release_program();

        clcc_frontend_compile_result front = clcc_frontend_compile(source, "");
        ASSERT_EQ(front.status, 0u) << front.log;
        ASSERT_TRUE(front.module);
        llvm::Function *function = front.module->getFunction("k");
        ASSERT_NE(function, nullptr);
        std::string error;
        std::unique_ptr<llvm::ExecutionEngine> engine(llvm::EngineBuilder(std::move(front.module))
                                                          .setEngineKind(llvm::EngineKind::Interpreter)
                                                          .setErrorStr(&error)
                                                          .create());
        ASSERT_TRUE(engine) << error;
        std::vector<llvm::GenericValue> args(3);
        args[0] = llvm::PTOGV(host.data());
        args[1] = llvm::PTOGV(in.data());
        args[2].IntVal = llvm::APInt(32, (uint64_t)n);
        engine->runFunction(function, args);
        engine.reset();
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(memcmp(&gpu[i * width], &host[i * width], width), 0)
                << "element " << i << " (ZUNO_TEST_SEED=" << seed << ")";
    }
}
/* The library's own helper names that the compiler sends to GPU
 * intrinsics, called as a program declares them: the square root rounded
 * to nearest even is IEEE's bit for bit, and the NaN-propagating minimum
 * and maximum give NaN when either operand is one. */
TEST_F(opencl_compute, helper_names_reach_their_gpu_intrinsics)
{
    const char *source = "float __kestrin_sqrt_round_ne(float);\n"
                         "float __fmin_nan(float, float);\n"
                         "float __fmax_nan(float, float);\n"
                         "kernel void k(global float *a, global float *b, global float *c)\n"
                         "{ size_t i = get_global_id(0); float x = a[i], y = b[i];\n"
                         "  c[i] = __kestrin_sqrt_round_ne(x); a[i] = __fmin_nan(x, y); b[i] = __fmax_nan(x, y); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
    const float specials[] = { 0.0f, -0.0f, INFINITY, -INFINITY, NAN, 1.0f, -1.0f, 2.0f, 0x1p-149f, 0x1.fffffep127f };
    std::vector<float> a, b;
    for (float x : specials)
        for (float y : specials) {
            a.push_back(x);
            b.push_back(y);
        }
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    while (a.size() % 64 || a.size() < 8192) {
        a.push_back(as_float((int32_t)random()));
        b.push_back(as_float((int32_t)random()));
    }
    const size_t n = a.size();
    std::vector<float> mins = a, maxs = b, roots(n, -1.0f);
    run_elementwise(a.data(), b.data(), roots.data(), n, maxs.data());
    read(buffers[0], mins.data(), n * 4);
    if (HasFatalFailure())
        return;
    size_t wrong = 0;
    for (size_t i = 0; i < n && wrong < 10; ++i) {
        const float x = a[i], y = b[i], root = std::sqrt(x);
        const bool root_ok = std::isnan(root) ? std::isnan(roots[i]) : as_bits(roots[i]) == as_bits(root);
        const bool nan = std::isnan(x) || std::isnan(y);
        /* zeros of either sign compare equal here */
        const bool min_ok = nan ? std::isnan(mins[i]) : mins[i] == std::fmin(x, y);
        const bool max_ok = nan ? std::isnan(maxs[i]) : maxs[i] == std::fmax(x, y);
        wrong += !root_ok || !min_ok || !max_ok;
        EXPECT_TRUE(root_ok) << std::hexfloat << "sqrt(" << x << ") = " << roots[i] << ", seed " << seed;
        EXPECT_TRUE(min_ok && max_ok) << std::hexfloat << "(" << x << ", " << y << "): min " << mins[i] << ", max "
                                      << maxs[i];
    }
}

/* The full-range sine and cosine the library's helper names reach: x and
 * the four words of 1/pi aligned to its exponent, compiled, run on the
 * simulated GPU and within OpenCL's 4 ulp of the double value over the
 * whole float range (large arguments take the long reduction). */
TEST_F(opencl_compute, full_range_sine_and_cosine_run_within_their_bound)
{
    const char *source = "float __kestrin_sin_lookup(float, int4);\n"
                         "float __kestrin_cos_lookup(float, int4);\n"
                         "kernel void k(global float *x, global int4 *words, global float *s, global float *c)\n"
                         "{ size_t i = get_global_id(0); int4 w = words[i];\n"
                         "  s[i] = __kestrin_sin_lookup(x[i], w); c[i] = __kestrin_cos_lookup(x[i], w); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    std::vector<float> x = { 0.0f, -0.0f, INFINITY, -INFINITY, NAN, 1.0f, 0x1.921fb6p1f, 39086.0f, 0x1.31d702p15f,
                             -0x1.31d702p15f, 0x1.fffffep127f, 0x1p-149f, 0x1.5b8dbap100f };
    while (x.size() % 64 || x.size() < 4096)
        x.push_back(x.size() & 1 ? as_float((int32_t)random()) : std::uniform_real_distribution<float>(-1e5f, 1e5f)(random));
    const size_t n = x.size();
    std::vector<uint32_t> words(4 * n);
    for (size_t i = 0; i < n; ++i)
        for (uint32_t k = 0; k < 4; ++k)
            words[4 * i + k] = cmpbep_emu_inv_pi_chunk_f32(as_bits(x[i]), k);
    std::vector<float> sines(n, -2.0f), cosines(n, -2.0f);
    cl_mem mx = buffer_of(x.data(), 4 * n), mw = buffer_of(words.data(), 16 * n);
    cl_mem ms = buffer_of(sines.data(), 4 * n), mc = buffer_of(cosines.data(), 4 * n);
    run_kernel(kernel, { mx, mw, ms, mc }, n, 64);
    read(ms, sines.data(), 4 * n);
    read(mc, cosines.data(), 4 * n);
    if (HasFatalFailure())
        return;
    size_t wrong = 0;
    for (size_t i = 0; i < n && wrong < 10; ++i) {
        const double want[2] = { std::sin(double(x[i])), std::cos(double(x[i])) };
        const float got[2] = { sines[i], cosines[i] };
        for (int f = 0; f < 2; ++f) {
            bool ok;
            if (std::isnan(want[f])) {
                ok = std::isnan(got[f]);
            } else {
                const double ulp = std::ldexp(1.0, std::max(std::ilogb(want[f]), -126) - 23);
                ok = std::fabs(double(got[f]) - want[f]) <= 4.0 * ulp;
            }
            wrong += !ok;
            EXPECT_TRUE(ok) << std::hexfloat << (f ? "cos(" : "sin(") << x[i] << ") = " << got[f] << ", want "
                            << want[f] << " (ZUNO_TEST_SEED=" << seed << ")";
        }
    }
}

/* Kernels on a device whose GPU has sub-groups: its warps read across
 * their lanes. */
class opencl_compute_sub_groups : public opencl_compute {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(enter_sim_product(sim_product_with_sub_groups));
        opencl_compute::SetUp();
    }
    void TearDown() override
    {
        opencl_compute::TearDown();
        leave_sim_product();
    }
};

/* The collectives over sub-groups of eight work-items in local linear
 * order, whole and partial, against the same combinations in C++. */
TEST_F(opencl_compute_sub_groups, collectives_match_the_reference)
{
    const char source[] =
        "#pragma OPENCL EXTENSION cl_khr_subgroups : enable\n"
        "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
        "kernel void k(global const int *in, global int *out, global float *fout, global long *lout)\n"
        "{ size_t i = get_global_id(0), n = get_global_size(0); int v = in[i];\n"
        "  out[i] = sub_group_reduce_add(v);\n"
        "  out[n + i] = sub_group_scan_inclusive_add(v);\n"
        "  out[2 * n + i] = sub_group_scan_exclusive_max(v);\n"
        "  out[3 * n + i] = sub_group_broadcast(v, 1u);\n"
        "  out[4 * n + i] = sub_group_any(v == 7) + 2 * sub_group_all(v != 7);\n"
        "  out[5 * n + i] = (int)get_sub_group_local_id() + 100 * (int)get_sub_group_id() +\n"
        "                   10000 * (int)get_sub_group_size();\n"
        "  out[6 * n + i] = (int)sub_group_reduce_max((half)v) + 4096 * (int)sub_group_broadcast((half)v, 0u);\n"
        "  fout[i] = sub_group_reduce_max((float)v * 0.5f);\n"
        "  lout[i] = sub_group_scan_inclusive_min((long)v * 100000); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "-cl-std=CL2.0", log)) << log;
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    for (size_t local : { (size_t)8, (size_t)13, (size_t)64 }) {
        const size_t n = local * 3;
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", local " << local);
        std::vector<int32_t> in(n), out(7 * n, -1);
        std::vector<float> fout(n, -1.0f);
        std::vector<int64_t> lout(n, -1);
        for (int32_t &v : in)
            v = (int32_t)(random() % 2001) - 1000;
        in[n / 2] = 7;
        cl_mem mi = buffer_of(in.data(), n * 4), mo = buffer_of(out.data(), out.size() * 4),
               mf = buffer_of(fout.data(), n * 4), ml = buffer_of(lout.data(), n * 8);
        run_kernel(kernel, { mi, mo, mf, ml }, n, local);
        if (HasFatalFailure())
            return;
        read(mo, out.data(), out.size() * 4);
        read(mf, fout.data(), n * 4);
        read(ml, lout.data(), n * 8);
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(testing::Message() << "item " << i);
            const size_t in_group = i % local, first = i - in_group % 8, me = in_group % 8;
            const size_t count = std::min<size_t>(8, local - in_group / 8 * 8);
            int32_t sum = 0, inclusive = 0, exclusive_max = INT32_MIN;
            int64_t lowest = INT64_MAX;
            float highest = -INFINITY;
            bool any7 = false, none7 = true;
            for (size_t k = 0; k < count; ++k) {
                const int32_t v = in[first + k];
                sum += v;
                any7 |= v == 7;
                none7 &= v != 7;
                highest = std::max(highest, (float)v * 0.5f);
                if (k <= me) {
                    inclusive += v;
                    lowest = std::min(lowest, (int64_t)v * 100000);
                }
                if (k < me)
                    exclusive_max = std::max(exclusive_max, v);
            }
            EXPECT_EQ(out[i], sum);
            EXPECT_EQ(out[n + i], inclusive);
            EXPECT_EQ(out[2 * n + i], exclusive_max);
            EXPECT_EQ(out[3 * n + i], in[first + 1]);
            EXPECT_EQ(out[4 * n + i], (int)any7 + 2 * (int)none7);
            EXPECT_EQ(out[5 * n + i], (int)(me + 100 * (in_group / 8) + 10000 * count));
            int32_t largest = INT32_MIN;
            for (size_t k = 0; k < count; ++k)
                largest = std::max(largest, in[first + k]);
            EXPECT_EQ(out[6 * n + i], largest + 4096 * in[first]) << "half results";
            EXPECT_EQ(fout[i], highest);
            EXPECT_EQ(lout[i], lowest);
        }
    }
}

/* The device offers cl_khr_subgroups, and a kernel's sub-groups for a
 * work-group size are its warps of eight: their largest size and count;
 * sizes that name no work-group are refused. */
TEST_F(opencl_compute_sub_groups, the_device_and_kernels_answer_the_sub_group_queries)
{
    const std::string extensions = device_extensions();
    EXPECT_NE(extensions.find("cl_khr_subgroups"), std::string::npos) << extensions;
    std::string log;
    ASSERT_TRUE(make_kernel("kernel void k(global int *o) { o[get_global_id(0)] = 1; }", "k", "", log)) << log;
    const struct {
        std::vector<size_t> local;
        size_t largest, count;
    } cases[] = {
        { { 13 }, 8, 2 }, { { 8 }, 8, 1 }, { { 3, 1, 1 }, 3, 1 }, { { 4, 4 }, 8, 2 }, { { 5, 3, 2 }, 8, 4 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.local.size() << " sizes, first " << c.local[0]);
        size_t largest = 0, count = 0, written = 0;
        ASSERT_EQ(clGetKernelSubGroupInfoKHR(kernel, device, CL_KERNEL_MAX_SUB_GROUP_SIZE_FOR_NDRANGE_KHR,
                                             c.local.size() * sizeof(size_t), c.local.data(), sizeof(largest),
                                             &largest, &written),
                  CL_SUCCESS);
        EXPECT_EQ(written, sizeof(size_t));
        ASSERT_EQ(clGetKernelSubGroupInfoKHR(kernel, device, CL_KERNEL_SUB_GROUP_COUNT_FOR_NDRANGE_KHR,
                                             c.local.size() * sizeof(size_t), c.local.data(), sizeof(count), &count,
                                             nullptr),
                  CL_SUCCESS);
        EXPECT_EQ(largest, c.largest);
        EXPECT_EQ(count, c.count);
    }
    const size_t sizes[4] = { 8, 0, 1, 1 };
    size_t out = 0;
    const struct {
        cl_kernel_sub_group_info name;
        size_t bytes;
        const void *input;
    } refused[] = {
        { CL_KERNEL_SUB_GROUP_COUNT_FOR_NDRANGE_KHR, 0, sizes },
        { CL_KERNEL_SUB_GROUP_COUNT_FOR_NDRANGE_KHR, sizeof(size_t), nullptr },
        { CL_KERNEL_SUB_GROUP_COUNT_FOR_NDRANGE_KHR, sizeof(size_t) + 1, sizes }, /* not whole sizes */
        { CL_KERNEL_SUB_GROUP_COUNT_FOR_NDRANGE_KHR, 4 * sizeof(size_t), sizes },
        { CL_KERNEL_SUB_GROUP_COUNT_FOR_NDRANGE_KHR, 2 * sizeof(size_t), sizes }, /* a size of 0 */
        { CL_KERNEL_WORK_GROUP_SIZE, sizeof(size_t), sizes },
    };
    for (const auto &r : refused)
        EXPECT_EQ(clGetKernelSubGroupInfoKHR(kernel, device, r.name, r.bytes, r.input, sizeof(out), &out, nullptr),
                  CL_INVALID_VALUE)
            << r.name << ", " << r.bytes << " bytes";
    EXPECT_EQ(clGetKernelSubGroupInfoKHR(nullptr, device, CL_KERNEL_SUB_GROUP_COUNT_FOR_NDRANGE_KHR, sizeof(size_t),
                                         sizes, sizeof(out), &out, nullptr),
              CL_INVALID_KERNEL);
    EXPECT_EQ(clGetKernelSubGroupInfoKHR(kernel, device, CL_KERNEL_SUB_GROUP_COUNT_FOR_NDRANGE_KHR, sizeof(size_t),
                                         sizes, 1, &out, nullptr),
              CL_INVALID_VALUE);
}

/* Kernels on a device whose GPU has no sub-groups (kq4), whatever the
 * default one. */
class opencl_compute_no_sub_groups : public opencl_compute {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(enter_sim_product(sim_product_without_sub_groups));
        opencl_compute::SetUp();
    }
    void TearDown() override
    {
        opencl_compute::TearDown();
        leave_sim_product();
    }
};

/* A GPU without sub-groups: no kernel answers the queries. */
TEST_F(opencl_compute_no_sub_groups, kernels_of_a_gpu_without_sub_groups_refuse_the_sub_group_queries)
{
    std::string log;
    ASSERT_TRUE(make_kernel("kernel void k(global int *o) { o[get_global_id(0)] = 1; }", "k", "", log)) << log;
    const size_t local = 8;
    size_t out = 0;
    EXPECT_EQ(clGetKernelSubGroupInfoKHR(kernel, device, CL_KERNEL_SUB_GROUP_COUNT_FOR_NDRANGE_KHR, sizeof(local),
                                         &local, sizeof(out), &out, nullptr),
              CL_INVALID_OPERATION);
}

/* Sub-group reservations: a sub-group's first lane reserves a window for
 * the sub-group, and each lane writes or reads its packet at its lane
 * index; a reservation that does not fit is refused for the whole
 * sub-group, and every committed packet is delivered exactly once. */
TEST_F(opencl_compute_sub_groups, pipe_reservations_of_sub_groups_deliver_every_packet_once)
{
    const char source[] =
        "#pragma OPENCL EXTENSION cl_khr_subgroups : enable\n"
        "kernel void put(write_only pipe int p, global int *status)\n"
        "{ int i = get_global_id(0);\n"
        "  reserve_id_t r = sub_group_reserve_write_pipe(p, get_sub_group_size());\n"
        "  status[i] = write_pipe(p, r, get_sub_group_local_id(), &i);\n"
        "  if (is_valid_reserve_id(r)) sub_group_commit_write_pipe(p, r); }\n"
        "kernel void take(read_only pipe int p, global int *out, global int *status)\n"
        "{ size_t i = get_global_id(0); int v = -1;\n"
        "  reserve_id_t r = sub_group_reserve_read_pipe(p, get_sub_group_size());\n"
        "  status[i] = read_pipe(p, r, get_sub_group_local_id(), &v); out[i] = v;\n"
        "  if (is_valid_reserve_id(r)) sub_group_commit_read_pipe(p, r); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "put", "-cl-std=CL2.0", log)) << log;
    cl_int err = 1;
    cl_kernel take = clCreateKernel(program, "take", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    /* Four work-groups of 13: sub-groups of 8 and 5 ask for 52 packets. */
    const size_t n = 52, local = 13;
    cl_mem pipe = pipe_of(sizeof(cl_int), 40);
    std::vector<int32_t> status(n, 7), out(n, 0);
    cl_mem ms = buffer_of(status.data(), n * 4), mo = buffer_of(out.data(), n * 4);
    run_kernel(kernel, { pipe, ms }, n, local);
    read(ms, status.data(), n * 4);
    std::multiset<int32_t> written;
    for (size_t i = 0; i < n; ++i) {
        const size_t first = i - i % local % 8;
        EXPECT_EQ(status[i], status[first]) << "item " << i << ": a sub-group's reservation is one";
        ASSERT_TRUE(status[i] == 0 || status[i] == -1) << i << " " << status[i];
        if (status[i] == 0)
            written.insert(int32_t(i));
    }
    EXPECT_GE(written.size(), 30u);
    EXPECT_LE(written.size(), 40u);
    run_kernel(take, { pipe, mo, ms }, n, local);
    read(ms, status.data(), n * 4);
    read(mo, out.data(), n * 4);
    std::multiset<int32_t> delivered;
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(status[i], status[i - i % local % 8]) << "item " << i;
        if (status[i] == 0)
            delivered.insert(out[i]);
    }
    EXPECT_EQ(delivered, written);
    EXPECT_EQ(clReleaseKernel(take), CL_SUCCESS);
}

/* A kernel whose 64-bit vectors do not fit the registers: on this GPU
 * private addresses are hashed by 16-byte lines, and the spills of its
 * register pairs and quads are placed so that none crosses one (the
 * kernel could not be made otherwise). The high halves of the products
 * against the host's, worked out from 32-bit halves (a 32-bit build has no
 * 128-bit integers). */
static int64_t host_mul_hi(int64_t a, int64_t b)
{
    const uint64_t ua = (uint64_t)a, ub = (uint64_t)b;
    const uint64_t al = ua & 0xffffffffu, ah = ua >> 32, bl = ub & 0xffffffffu, bh = ub >> 32;
    const uint64_t low = al * bl, mid1 = ah * bl, mid2 = al * bh;
    const uint64_t carry = ((low >> 32) + (mid1 & 0xffffffffu) + (mid2 & 0xffffffffu)) >> 32;
    uint64_t high = ah * bh + (mid1 >> 32) + (mid2 >> 32) + carry;
    /* The unsigned product's high half, less each negative operand's
     * partner times 2^64. */
    if (a < 0)
        high -= ub;
    if (b < 0)
        high -= ua;
    return (int64_t)high;
}

TEST_F(opencl_compute_sub_groups, kernels_spilling_long_vectors_compute_as_the_host)
{
    const char source[] = "kernel void k(global long *out, global const long *a, global const long *b) {\n"
                          "  size_t i = get_global_id(0);\n"
                          "  vstore16(mul_hi(vload16(i, a), vload16(i, b)), i, out); }\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", "", log)) << log;
    const uint32_t seed = test_seed();
    std::mt19937_64 random(seed);
    const size_t items = 4, n = 16 * items;
    std::vector<int64_t> a(n), b(n), out(n, 7);
    for (size_t i = 0; i < n; ++i) {
        a[i] = (int64_t)random();
        b[i] = i % 5 ? (int64_t)random() : INT64_MIN + (int64_t)i;
    }
    cl_mem mo = buffer_of(out.data(), n * 8), ma = buffer_of(a.data(), n * 8), mb = buffer_of(b.data(), n * 8);
    run_kernel(kernel, { mo, ma, mb }, items, 1);
    read(mo, out.data(), n * 8);
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(out[i], host_mul_hi(a[i], b[i])) << i << " (ZUNO_TEST_SEED=" << seed << ")";
}
/* ldexp of half2 is the single-precision ldexp of both lanes narrowed as
 * a pair (two singles to a half pair): every lane rounds once, to nearest
 * even, into the lane it came from, denormals, overflow and NaN included. */
TEST_F(opencl_compute, half2_ldexp_narrows_both_lanes_once)
{
    const char *source = "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
                         "kernel void h(global const uint *a, global const uint *b, global uint *c)\n"
                         "{ size_t i = get_global_id(0);\n"
                         "  int2 n = (int2)((int)(b[i] & 0xff) - 128, (int)((b[i] >> 8) & 0xff) - 128);\n"
                         "  c[i] = as_uint(ldexp(as_half2(a[i]), n)); }\n";
    const uint16_t specials[] = { 0x0000, 0x8000, 0x7c00, 0xfc00, 0x7e00, 0x0001, 0x8001, 0x03ff, 0x0400, 0x7bff,
                                  0xfbff, 0x3c00, 0xbc00, 0x3c01, 0x3bff, 0x3555, 0x4d2b, 0xc123, 0x1400, 0x5bff };
    const int shifts[] = { 0, 1, -1, 5, -5, -14, -20, -25, -26, 15, 16, 29, -30, 3 };
    std::vector<uint32_t> a, b;
    for (size_t i = 0; i < sizeof specials / sizeof specials[0]; ++i)
        for (size_t k = 0; k < sizeof shifts / sizeof shifts[0]; ++k) {
            const size_t j = (i + k + 1) % (sizeof specials / sizeof specials[0]);
            const size_t l = (k + 3) % (sizeof shifts / sizeof shifts[0]);
            a.push_back(specials[i] | (uint32_t)specials[j] << 16);
            b.push_back((uint32_t)(shifts[k] + 128) | (uint32_t)(shifts[l] + 128) << 8);
        }
    /* Whole work-groups of 64. */
    for (size_t i = 0; a.size() % 64; ++i) {
        a.push_back(a[i] >> 16 | a[i] << 16);
        b.push_back(b[i]);
    }
    const size_t n = a.size();
    std::string log;
    ASSERT_TRUE(make_kernel(source, "h", "", log)) << log;
    std::vector<uint32_t> c(n, 0xdeadbeefu);
    run_elementwise(a.data(), b.data(), c.data(), n);
    if (HasFatalFailure())
        return;
    size_t wrong = 0;
    for (size_t i = 0; i < n && wrong < 10; ++i)
        for (unsigned lane = 0; lane < 2; ++lane) {
            const uint16_t x = (uint16_t)(a[i] >> (16 * lane)), got = (uint16_t)(c[i] >> (16 * lane));
            const int e = (int)((b[i] >> (8 * lane)) & 0xff) - 128;
            const uint16_t want = half_of_double(ldexp(half_value(x), e));
            const bool ok = half_is_nan(want) ? half_is_nan(got) : got == want;
            wrong += !ok;
            EXPECT_TRUE(ok) << std::hex << "lane " << lane << ": ldexp(0x" << x << ", " << std::dec << e
                            << ") = 0x" << std::hex << got << ", expected 0x" << want;
        }
}

/* logb, ilogb and frexp of halves (each lane widened, the single-precision
 * operation, narrowed back) are exact: against the host on specials,
 * denormals and the largest halves, scalar and half2. */
TEST_F(opencl_compute, half_exponents_match_the_host)
{
    const char *head = "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
                       "kernel void h(global const uint *a, global const uint *b, global uint *c)\n"
                       "{ size_t i = get_global_id(0); half x = as_half((ushort)a[i]); half2 v = as_half2(a[i]);\n"
                       "  int e; int2 e2;\n";
    const struct {
        const char *name, *body;
    } kernels[] = {
        {"logb", "c[i] = as_uint(logb(v)) ^ (uint)as_ushort(logb(x)); }"},
        {"ilogb", "c[i] = (uint)ilogb(x); }"},
        {"ilogb2", "c[i] = (uint)ilogb(v).y; }"},
        {"frexp", "half m = frexp(x, &e); c[i] = (uint)as_ushort(m) | (uint)e << 16; }"},
        {"frexp2", "half2 m = frexp(v, &e2); c[i] = (uint)as_ushort(m.y) | (uint)e2.y << 16; }"},
    };
    std::vector<uint32_t> a, b;
    const uint16_t specials[] = { 0x0000, 0x8000, 0x7c00, 0xfc00, 0x7e00, 0x0001, 0x8001, 0x03ff, 0x0400,
                                  0x7bff, 0xfbff, 0x3c00, 0xbc00, 0x3c01, 0x3bff, 0x0200, 0x0003, 0x5bff };
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    for (uint16_t x : specials)
        a.push_back(x | (uint32_t)x << 16);
    while (a.size() < 256) {
        const uint16_t x = (uint16_t)random();
        if (!half_is_nan(x))
            a.push_back(x | (uint32_t)x << 16);
    }
    b.assign(a.size(), 0);
    const size_t n = a.size();
    for (const auto &k : kernels) {
        SCOPED_TRACE(testing::Message() << k.name << " (ZUNO_TEST_SEED=" << seed << ")");
        release_program();
        std::string log;
        const std::string source = std::string(head) + k.body;
        ASSERT_TRUE(make_kernel(source.c_str(), "h", "", log)) << log;
        std::vector<uint32_t> c(n, 0xdeadbeefu);
        run_elementwise(a.data(), b.data(), c.data(), n);
        if (HasFatalFailure())
            return;
        size_t wrong = 0;
        for (size_t i = 0; i < n && wrong < 10; ++i) {
            const uint16_t x = (uint16_t)a[i];
            const double v = half_value(x);
            int e = 0;
            const double m = std::frexp(v, &e);
            const bool finite = std::isfinite(v), zero = v == 0;
            bool ok;
            if (!strcmp(k.name, "logb")) {
                /* Both lanes and the scalar agree with each other (the
                 * exclusive-or leaves the pair's high lane) and with the
                 * host. */
                const uint16_t want = std::isnan(v) ? 0x7e00
                                      : zero        ? 0xfc00
                                      : !finite     ? 0x7c00
                                                    : half_of_double(e - 1);
                const uint16_t got = (uint16_t)(c[i] >> 16);
                ok = (uint16_t)c[i] == 0 && (half_is_nan(want) ? half_is_nan(got) : got == want);
            } else if (k.name[0] == 'i') {
                const int32_t want = std::isnan(v) || !finite ? INT32_MAX : zero ? INT32_MIN : e - 1;
                ok = (int32_t)c[i] == want;
            } else {
                /* The exponent is unspecified for infinities and NaN. */
                const uint16_t got = (uint16_t)c[i];
                const int16_t got_e = (int16_t)(c[i] >> 16);
                ok = std::isnan(v) ? half_is_nan(got)
                     : !finite     ? got == x
                                   : got == half_of_double(m) && got_e == (zero ? 0 : e);
            }
            wrong += !ok;
            EXPECT_TRUE(ok) << std::hex << k.name << "(0x" << x << ") gave 0x" << c[i];
        }
    }
}

/* The half square root under length, distance and normalize: within two
 * units of the half spacing of the correctly rounded result, zero vectors
 * and zero lanes included, on half, half2 and half4. */
TEST_F(opencl_compute, half_lengths_match_the_host)
{
    const char *head = "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
                       "kernel void h(global const uint *a, global const uint *b, global uint *c)\n"
                       "{ size_t i = get_global_id(0); half2 u = as_half2(a[i]), w = as_half2(b[i]);\n";
    const struct {
        const char *name, *body;
        unsigned lanes;
    } kernels[] = {
        {"length", "c[i] = as_ushort(length(u.x)); }", 1},
        {"length2", "c[i] = as_ushort(length(u)); }", 2},
        {"length4", "c[i] = as_ushort(length((half4)(u, w))); }", 4},
        {"distance2", "c[i] = as_ushort(distance(u, w)); }", 2},
        {"normalize2", "c[i] = as_uint(normalize(u)); }", 2},
    };
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> real(-60.0, 60.0);
    std::vector<uint32_t> a, b;
    auto pair = [](double x, double y) { return half_of_double(x) | (uint32_t)half_of_double(y) << 16; };
    a.push_back(0);
    b.push_back(0);
    a.push_back(pair(0, 3));
    b.push_back(pair(-0.0, 0));
    a.push_back(pair(3, 4));
    b.push_back(pair(0.25, 1e-3));
    while (a.size() < 256) {
        const double scale = std::ldexp(1.0, (int)(random() % 12) - 6);
        a.push_back(pair(real(random) * scale, real(random) * scale));
        b.push_back(pair(real(random) * scale, real(random) * scale));
    }
    const size_t n = a.size();
    auto lanes = [](uint32_t word) { return std::make_pair(half_value((uint16_t)word), half_value((uint16_t)(word >> 16))); };
    for (const auto &k : kernels) {
        SCOPED_TRACE(testing::Message() << k.name << " (ZUNO_TEST_SEED=" << seed << ")");
        release_program();
        std::string log;
        const std::string source = std::string(head) + k.body;
        ASSERT_TRUE(make_kernel(source.c_str(), "h", "", log)) << log;
        std::vector<uint32_t> c(n, 0xdeadbeefu);
        run_elementwise(a.data(), b.data(), c.data(), n);
        if (HasFatalFailure())
            return;
        size_t wrong = 0;
        for (size_t i = 0; i < n && wrong < 10; ++i) {
            const auto [u0, u1] = lanes(a[i]);
            const auto [w0, w1] = lanes(b[i]);
            double want[2] = {0, 0};
            unsigned results = 1;
            if (!strcmp(k.name, "length"))
                want[0] = std::fabs(u0);
            else if (!strcmp(k.name, "length2"))
                want[0] = std::hypot(u0, u1);
            else if (!strcmp(k.name, "length4"))
                want[0] = std::sqrt(u0 * u0 + u1 * u1 + w0 * w0 + w1 * w1);
            else if (!strcmp(k.name, "distance2"))
                want[0] = std::hypot(u0 - w0, u1 - w1);
            else {
                const double l = std::hypot(u0, u1);
                results = 2;
                want[0] = l ? u0 / l : 0;
                want[1] = l ? u1 / l : 0;
            }
            for (unsigned r = 0; r < results; ++r) {
                const double got = half_value((uint16_t)(c[i] >> (16 * r)));
                const double spacing = std::ldexp(1.0, std::max(std::ilogb(std::max(std::fabs(want[r]), 0x1p-14)) - 10, -24));
                const bool ok = std::fabs(got - want[r]) <= 2 * spacing;
                wrong += !ok;
                EXPECT_TRUE(ok) << k.name << " item " << i << " result " << r << ": " << got << ", expected " << want[r];
            }
        }
    }
}

namespace {

/* The OpenCL C built-ins of half and half2 to half16 that a kernel with
 * cl_khr_fp16 may call: EXPR of a, b, c (type T), n (its int form) and p (a
 * private T); 'T' results have T's shape, 'S' ones are one half. */
struct half_builtin {
    const char *expr;
    char result;
    bool geometric = false; /* half to half4 only */
};

const half_builtin half_builtins[] = {
    {"acos(a)", 'T'}, {"acosh(a)", 'T'}, {"acospi(a)", 'T'}, {"asin(a)", 'T'}, {"asinh(a)", 'T'},
    {"asinpi(a)", 'T'}, {"atan(a)", 'T'}, {"atanh(a)", 'T'}, {"atanpi(a)", 'T'}, {"cbrt(a)", 'T'},
    {"ceil(a)", 'T'}, {"cos(a)", 'T'}, {"cosh(a)", 'T'}, {"cospi(a)", 'T'}, {"erf(a)", 'T'}, {"erfc(a)", 'T'},
    {"exp(a)", 'T'}, {"exp2(a)", 'T'}, {"exp10(a)", 'T'}, {"expm1(a)", 'T'}, {"fabs(a)", 'T'}, {"floor(a)", 'T'},
    {"lgamma(a)", 'T'}, {"log(a)", 'T'}, {"log2(a)", 'T'}, {"log10(a)", 'T'}, {"log1p(a)", 'T'}, {"logb(a)", 'T'},
    {"rint(a)", 'T'}, {"round(a)", 'T'}, {"rsqrt(a)", 'T'}, {"sin(a)", 'T'}, {"sinh(a)", 'T'}, {"sinpi(a)", 'T'},
    {"sqrt(a)", 'T'}, {"tan(a)", 'T'}, {"tanh(a)", 'T'}, {"tanpi(a)", 'T'}, {"tgamma(a)", 'T'}, {"trunc(a)", 'T'},
    {"degrees(a)", 'T'}, {"radians(a)", 'T'}, {"sign(a)", 'T'}, {"atan2(a, b)", 'T'}, {"atan2pi(a, b)", 'T'},
    {"copysign(a, b)", 'T'}, {"fdim(a, b)", 'T'}, {"fmax(a, b)", 'T'}, {"fmin(a, b)", 'T'}, {"fmod(a, b)", 'T'},
    {"hypot(a, b)", 'T'}, {"maxmag(a, b)", 'T'}, {"minmag(a, b)", 'T'}, {"nextafter(a, b)", 'T'},
    {"pow(a, b)", 'T'}, {"powr(a, b)", 'T'}, {"remainder(a, b)", 'T'}, {"step(a, b)", 'T'}, {"max(a, b)", 'T'},
    {"min(a, b)", 'T'}, {"fma(a, b, c)", 'T'}, {"mad(a, b, c)", 'T'}, {"clamp(a, b, c)", 'T'},
    {"mix(a, b, c)", 'T'}, {"smoothstep(a, b, c)", 'T'}, {"pown(a, n)", 'T'}, {"rootn(a, n)", 'T'},
    {"ldexp(a, n)", 'T'}, {"ilogb(a)", 'T'}, {"fract(a, &p) + p", 'T'}, {"modf(a, &p) + p", 'T'},
    {"frexp(a, &n) + convert_T(n)", 'T'}, {"remquo(a, b, &n) + convert_T(n)", 'T'}, {"sincos(a, &p) + p", 'T'},
    {"isnan(a)", 'T'}, {"isinf(a)", 'T'}, {"isfinite(a)", 'T'}, {"isnormal(a)", 'T'}, {"signbit(a)", 'T'},
    {"isequal(a, b)", 'T'}, {"isless(a, b)", 'T'}, {"isunordered(a, b)", 'T'},
    {"a / b", 'T'}, {"-a * b + c", 'T'}, {"dot(a, b)", 'S', true}, {"distance(a, b)", 'S', true},
    {"length(a)", 'S', true}, {"normalize(a)", 'T', true},
};

std::string replace_every(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

/* The share of the built-ins one case of `width` lanes takes: the wide
 * vectors compile slowly, so they are split. */
unsigned half_builtin_shards(unsigned width) { return width == 16 ? 8 : width == 8 ? 4 : 1; }

/* One kernel k<i> per built-in i with i % shards == shard for the half
 * type of `width` lanes. */
std::string half_builtin_program(unsigned width, unsigned shard)
{
    const std::string w = width == 1 ? "" : std::to_string(width);
    const std::string t = "half" + w, it = "int" + w;
    std::string s = "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n";
    for (size_t k = 0; k < sizeof(half_builtins) / sizeof(half_builtins[0]); ++k) {
        const half_builtin &b = half_builtins[k];
        if (k % half_builtin_shards(width) != shard || (b.geometric && width > 4))
            continue;
        const std::string expr = replace_every(b.expr, "convert_T", "convert_" + t);
        s += "kernel void k" + std::to_string(k) + "(global const " + t + " *x, global " + t + " *o)\n{\n" +
             "  size_t i = get_global_id(0);\n  " + t + " a = x[i], b = x[i + 1], c = x[i + 2], p = a;\n  " + it +
             " n = convert_" + it + "(b);\n  o[i] = " +
             (b.result == 'S' ? "(" + t + ")(" + expr + ")" : "convert_" + t + "(" + expr + ")") + ";\n}\n";
    }
    return s;
}

} // namespace

/* Every half built-in of OpenCL C at every vector width compiles for the
 * device, which offers cl_khr_fp16: one program of every built-in per
 * width, each kernel created (the back end compiles a kernel when it is
 * created). */
class half_builtin_widths : public opencl_compute, public testing::WithParamInterface<unsigned> {};

TEST_P(half_builtin_widths, compile)
{
    char extensions[4096] = {};
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_EXTENSIONS, sizeof(extensions) - 1, extensions, nullptr), CL_SUCCESS);
    if (!strstr(extensions, "cl_khr_fp16"))
        GTEST_SKIP() << "the device does not offer cl_khr_fp16";
    {
        const unsigned width = GetParam() & 0xff, shard = GetParam() >> 8;
        const std::string source = half_builtin_program(width, shard);
        const char *text = source.c_str();
        cl_int err = CL_SUCCESS;
        cl_program p = clCreateProgramWithSource(context, 1, &text, nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        ASSERT_EQ(clBuildProgram(p, 1, &device, "", nullptr, nullptr), CL_SUCCESS) << build_log(p);
        for (size_t k = 0; k < sizeof(half_builtins) / sizeof(half_builtins[0]); ++k) {
            if (k % half_builtin_shards(width) != shard || (half_builtins[k].geometric && width > 4))
                continue;
            const size_t before = build_log(p).size();
            cl_kernel kernel = clCreateKernel(p, ("k" + std::to_string(k)).c_str(), &err);
            if (err != CL_SUCCESS)
                ADD_FAILURE() << "fails to compile: " << half_builtins[k].expr << ": " << build_log(p).substr(before, 400);
            if (kernel)
                clReleaseKernel(kernel);
        }
        clReleaseProgram(p);
    }
}

/* The width in the low byte, the share above it. */
INSTANTIATE_TEST_SUITE_P(widths, half_builtin_widths,
                         testing::Values(1u, 2u, 3u, 4u, 8u, 8u | 1u << 8, 8u | 2u << 8, 8u | 3u << 8, 16u,
                                         16u | 1u << 8, 16u | 2u << 8, 16u | 3u << 8, 16u | 4u << 8, 16u | 5u << 8,
                                         16u | 6u << 8, 16u | 7u << 8),
                         [](const testing::TestParamInfo<unsigned> &info) {
                             const unsigned width = info.param & 0xff;
                             return "half" + (width == 1 ? std::string() : std::to_string(width)) +
                                    (half_builtin_shards(width) > 1 ? "_" + std::to_string(info.param >> 8) : "");
                         });

/* length, distance and normalize of floats whose squares overflow (above
 * 2^64) or vanish into denormals and zero (below 2^-64): the result
 * scales, within four units in the last place of the double reference,
 * on every width. Infinite components give an infinite length and
 * normalise as +-1 (the others as +-0); a NaN component gives a NaN
 * length and a unit vector of NaNs. */
TEST_F(opencl_compute, float_lengths_of_huge_and_tiny_components_match_the_host)
{
    const char *source = "kernel void g(global const float4 *x, global const float4 *y, global float *c)\n"
                         "{ size_t i = get_global_id(0); float4 u = x[i], w = y[i]; global float *r = c + 12 * i;\n"
                         "  r[0] = length(u.x); r[1] = length(u.xy); r[2] = length(u.xyz); r[3] = length(u);\n"
                         "  r[4] = distance(u.x, w.x); r[5] = distance(u.xy, w.xy); r[6] = distance(u, w);\n"
                         "  vstore2(normalize(u.xy), 0, r + 7); vstore3(normalize(u.xyz), 0, r + 9); }\n";
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> real(-1.0, 1.0);
    const int scales[] = { 0, 60, 64, 66, 100, 126, -60, -64, -66, -100, -126, -140 };
    std::vector<float> x, y;
    auto push = [&](float a, float b, float c, float d, float e, float f, float g, float h) {
        x.insert(x.end(), { a, b, c, d });
        y.insert(y.end(), { e, f, g, h });
    };
    push(0, 0, 0, 0, 0, 0, 0, 0);
    push(3e30f, 4e30f, 0, 0, -3e30f, 0, 0, 0);
    push(3e-30f, -4e-30f, 1e-45f, 0, 0, 0, 0, 0);
    push(3.4e38f, 3.4e38f, 3.4e38f, 3.4e38f, -3.4e38f, 0, 0, 0);
    push(1e-45f, 1e-45f, 1e-45f, 1e-45f, 0, 0, 0, 0);
    push(INFINITY, 2, -INFINITY, 0, 1, 0, 0, 0);
    push(-INFINITY, -INFINITY, 5, 0, 0, 0, 0, 0);
    push(NAN, 3, 4, 0, 0, 0, 0, 0);
    push(3, 4, NAN, 1, 1, 0, 0, 0);
    push(INFINITY, -NAN, 1, 0, 0, 0, 0, 0);
    push(1, 2, 3, 4, NAN, 0, NAN, 0);
    push(0, 0, 0, NAN, 0, 0, 0, 0);
    while (x.size() < 4 * 64) {
        const int s = scales[random() % (sizeof scales / sizeof scales[0])];
        float v[8];
        for (float &f : v)
            f = (float)std::ldexp(real(random), s + (int)(random() % 5) - 2);
        push(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    }
    const size_t n = x.size() / 4;
    std::string log;
    ASSERT_TRUE(make_kernel(source, "g", "", log)) << log;
    std::vector<float> c(12 * n, -1.0f);
    cl_mem mx = buffer_of(x.data(), x.size() * 4), my = buffer_of(y.data(), y.size() * 4);
    cl_mem mc = buffer_of(c.data(), c.size() * 4);
    run_kernel(kernel, { mx, my, mc }, n, 64);
    read(mc, c.data(), c.size() * 4);
    if (HasFatalFailure())
        return;
    size_t wrong = 0;
    for (size_t i = 0; i < n && wrong < 10; ++i) {
        double u[4], w[4], d[4];
        for (int k = 0; k < 4; ++k) {
            u[k] = x[4 * i + k];
            w[k] = y[4 * i + k];
            d[k] = u[k] - w[k];
        }
        auto norm = [](const double *v, int lanes) {
            double s = 0;
            for (int k = 0; k < lanes; ++k)
                s += v[k] * v[k];
            return std::sqrt(s);
        };
        double want[12] = { norm(u, 1), norm(u, 2), norm(u, 3), norm(u, 4), std::fabs(u[0] - w[0]), norm(d, 2),
                            norm(d, 4) };
        /* normalize: a NaN component makes every component NaN; else
         * infinite components count as +-1 and the others as +-0 when
         * there is one. */
        auto unit = [&](double *out, int lanes) {
            double v[4];
            bool infinite = false, nan = false;
            for (int k = 0; k < lanes; ++k) {
                infinite |= std::isinf(u[k]);
                nan |= std::isnan(u[k]);
            }
            if (nan) {
                std::fill(out, out + lanes, NAN);
                return;
            }
            for (int k = 0; k < lanes; ++k)
                v[k] = !infinite ? u[k] : std::isinf(u[k]) ? std::copysign(1.0, u[k]) : std::copysign(0.0, u[k]);
            const double l = norm(v, lanes);
            for (int k = 0; k < lanes; ++k)
                out[k] = l ? v[k] / l : v[k];
        };
        unit(want + 7, 2);
        unit(want + 9, 3);
        for (int r = 0; r < 12; ++r) {
            const double got = c[12 * i + r];
            const double ref = (float)want[r];
            /* The unit in the last place of a finite reference (ilogb of a
             * NaN is INT_MIN). */
            const double ulp = !std::isfinite(ref)
                                   ? 0
                                   : std::ldexp(1.0, std::max(std::ilogb(std::max(std::fabs(ref), 0x1p-126)) - 23, -149));
            const bool ok = std::isnan(ref)   ? std::isnan(got)
                            : std::isinf(ref) ? got == ref
                                              : std::fabs(got - ref) <= 4 * ulp;
            wrong += !ok;
            EXPECT_TRUE(ok) << "item " << i << " result " << r << ": " << got << ", expected " << ref
                            << " (ZUNO_TEST_SEED=" << seed << ")";
        }
    }
}

/* A kernel that calls LLVM's own square root by its name gets the
 * correctly rounded root, as the C library's sqrtf: denormals, the
 * largest single, zeros, infinity and negative values (NaN) included. */
TEST_F(opencl_compute, llvm_square_root_is_correctly_rounded)
{
    const char *source = "float root(float x) __asm(\"llvm.sqrt.f32\");\n"
                         "kernel void s(global const float *a, global const float *b, global float *c)\n"
                         "{ size_t i = get_global_id(0); c[i] = root(a[i]); }\n";
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    std::vector<uint32_t> bits = { 0x00000000u, 0x80000000u, 0x00000001u, 0x00000003u, 0x007fffffu, 0x00800000u,
                                   0x3f800000u, 0x3f800001u, 0x40000000u, 0x407fffffu, 0x7f7fffffu, 0x7f800000u,
                                   0xbf800000u, 0xff800000u, 0x7fc00000u, 0x40490fdbu };
    while (bits.size() < 256)
        bits.push_back((uint32_t)random() & 0x7fffffffu);
    std::vector<float> a(bits.size()), b(bits.size(), 0.0f), c(bits.size(), -1.0f);
    memcpy(a.data(), bits.data(), bits.size() * 4);
    std::string log;
    ASSERT_TRUE(make_kernel(source, "s", "", log)) << log;
    run_elementwise(a.data(), b.data(), c.data(), a.size());
    if (HasFatalFailure())
        return;
    size_t wrong = 0;
    for (size_t i = 0; i < a.size() && wrong < 10; ++i) {
        const float want = std::sqrt(a[i]);
        const bool ok = std::isnan(want) ? std::isnan(c[i]) : memcmp(&want, &c[i], 4) == 0;
        wrong += !ok;
        EXPECT_TRUE(ok) << std::hexfloat << "sqrt(" << a[i] << ") = " << c[i] << ", expected " << want
                        << " (ZUNO_TEST_SEED=" << seed << ")";
    }
}

/* The half math built-ins of half2 on the simulator against the host's
 * double reference rounded to a half: both lanes, specials (zeros,
 * infinities, NaN, denormals, the largest half) and seeded halves of
 * every magnitude. Exact functions bit for bit; the others within the
 * units the half profile allows (2, 3 for the powers and tangent), the
 * special values as C's. */
TEST_F(opencl_compute, half_math_matches_the_host)
{
    const struct {
        const char *name, *expr; /* of half2 u and w */
        double ulps;
        double (*reference)(double x, double y);
    } rows[] = {
        {"sqrt", "sqrt(u)", 1, [](double x, double) { return std::sqrt(x); }},
        {"rsqrt", "rsqrt(u)", 1, [](double x, double) { return 1 / std::sqrt(x); }},
        {"cbrt", "cbrt(u)", 2, [](double x, double) { return std::cbrt(x); }},
        {"exp", "exp(u)", 2, [](double x, double) { return std::exp(x); }},
        {"exp2", "exp2(u)", 2, [](double x, double) { return std::exp2(x); }},
        {"exp10", "exp10(u)", 2, [](double x, double) { return std::pow(10.0, x); }},
        {"log", "log(u)", 2, [](double x, double) { return std::log(x); }},
        {"log2", "log2(u)", 2, [](double x, double) { return std::log2(x); }},
        {"log10", "log10(u)", 2, [](double x, double) { return std::log10(x); }},
        {"sin", "sin(u)", 2, [](double x, double) { return std::sin(x); }},
        {"cos", "cos(u)", 2, [](double x, double) { return std::cos(x); }},
        {"tan", "tan(u)", 3, [](double x, double) { return std::tan(x); }},
        {"atan", "atan(u)", 2, [](double x, double) { return std::atan(x); }},
        {"atan2", "atan2(u, w)", 2, [](double x, double y) { return std::atan2(x, y); }},
        {"pow", "pow(u, w)", 3, [](double x, double y) { return std::pow(x, y); }},
        {"hypot", "hypot(u, w)", 2, [](double x, double y) { return std::hypot(x, y); }},
        {"fabs", "fabs(u)", 0, [](double x, double) { return std::fabs(x); }},
        {"floor", "floor(u)", 0, [](double x, double) { return std::floor(x); }},
        {"rint", "rint(u)", 0, [](double x, double) { return std::nearbyint(x); }},
        {"fmin", "fmin(u, w)", 0, [](double x, double y) { return std::fmin(x, y); }},
        {"fmax", "fmax(u, w)", 0, [](double x, double y) { return std::fmax(x, y); }},
        {"fdim", "fdim(u, w)", 0, [](double x, double y) { return std::fdim(x, y); }},
        {"copysign", "copysign(u, w)", 0, [](double x, double y) { return std::copysign(x, y); }},
        {"fmod", "fmod(u, w)", 0, [](double x, double y) { return std::fmod(x, y); }},
    };
    const uint16_t specials[] = { 0x0000, 0x8000, 0x7c00, 0xfc00, 0x7e00, 0x0001, 0x8001, 0x03ff, 0x0400, 0x7bff,
                                  0xfbff, 0x3c00, 0xbc00, 0x3c01, 0x3bff, 0x4000, 0x3800, 0x4248, 0xc248, 0x5640 };
    const size_t count = sizeof specials / sizeof specials[0];
    const uint32_t seed = test_seed();
    std::mt19937 random(seed);
    std::vector<uint32_t> a, b;
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < count; j += 3) {
            a.push_back(specials[i] | (uint32_t)specials[(i + j + 1) % count] << 16);
            b.push_back(specials[j] | (uint32_t)specials[(count - 1 - i + j) % count] << 16);
        }
    while (a.size() % 64 || a.size() < 256) {
        uint16_t h[4];
        for (uint16_t &x : h)
            do
                x = (uint16_t)random();
            while (half_is_nan(x) || (x & 0x7c00) == 0x7c00);
        a.push_back(h[0] | (uint32_t)h[1] << 16);
        b.push_back(h[2] | (uint32_t)h[3] << 16);
    }
    const size_t n = a.size();
    for (const auto &row : rows)
        for (const bool lone : { false, true }) {
            SCOPED_TRACE(testing::Message() << row.name << (lone ? " of each half" : " of half2") << " (ZUNO_TEST_SEED="
                                            << seed << ")");
            release_program();
            /* The pair, or each lane on its own (the one-half forms). */
            auto of_lane = [&](const std::string &l) {
                return replace_every(replace_every(row.expr, "(u", "(u." + l), ", w", ", w." + l);
            };
            const std::string expr = lone ? "(half2)(" + of_lane("x") + ", " + of_lane("y") + ")" : row.expr;
            const std::string source = "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
                                       "kernel void h(global const uint *a, global const uint *b, global uint *c)\n"
                                       "{ size_t i = get_global_id(0);\n"
                                       "  half2 u = as_half2(a[i]), w = as_half2(b[i]);\n"
                                       "  c[i] = as_uint(" + expr + "); }\n";
            std::string log;
            ASSERT_TRUE(make_kernel(source.c_str(), "h", "", log)) << log;
            std::vector<uint32_t> c(n, 0xdeadbeefu);
            run_elementwise(a.data(), b.data(), c.data(), n);
            if (HasFatalFailure())
                return;
            size_t wrong = 0;
            for (size_t i = 0; i < n && wrong < 6; ++i)
                for (unsigned lane = 0; lane < 2; ++lane) {
                    const uint16_t hx = (uint16_t)(a[i] >> (16 * lane)), hy = (uint16_t)(b[i] >> (16 * lane));
                    const uint16_t got = (uint16_t)(c[i] >> (16 * lane));
                    const double want = row.reference(half_value(hx), half_value(hy));
                    const uint16_t want_bits = half_of_double(want);
                    /* Which zero the minimum or maximum of two zeros is is open. */
                    const bool zeros = (!strcmp(row.name, "fmin") || !strcmp(row.name, "fmax")) &&
                                       half_value(hx) == 0 && half_value(hy) == 0;
                    bool ok;
                    if (std::isnan(want))
                        ok = half_is_nan(got);
                    else if (row.ulps == 0 || (want_bits & 0x7fff) == 0x7c00 || std::isinf(want) || want == 0)
                        ok = got == want_bits || (want == 0 && (got & 0x7fff) == 0 && (row.ulps != 0 || zeros));
                    else {
                        const double spacing =
                            std::ldexp(1.0, std::max(std::ilogb(std::max(std::fabs(want), 0x1p-14)) - 10, -24));
                        ok = !half_is_nan(got) && std::fabs(half_value(got) - want) <= row.ulps * spacing;
                    }
                    wrong += !ok;
                    EXPECT_TRUE(ok) << std::hex << row.name << "(0x" << hx << ", 0x" << hy << ") lane " << lane
                                    << " = 0x" << got << " (" << half_value(got) << "), expected 0x" << want_bits
                                    << " (" << want << ")";
                }
        }
}
