/* Kernels that print, compiled to GPU code and run on the simulated GPU:
 * the text they print reaches standard output (or the context's printf
 * callback) when their command completes, byte for byte as the C library
 * formats it, each message whole; a ring too small for what a kernel prints
 * keeps what it holds and refuses the rest. Every run checks that the
 * simulator interpreted each job. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common_context/zuno_cctx.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/src/zuno_opencl_priv.h"
#include "opencl/tests/sim_product_util.h"
#include "platform/sim/zuno_sim.h"
#include "platform/sim/zuno_sim_clause.h"

namespace {

/* What the printf callback received, piece by piece. */
std::string printed;
std::vector<size_t> finals;

void CL_CALLBACK on_printf(const char *text, size_t length, size_t final, void *)
{
    printed.append(text, length);
    finals.push_back(final);
}

/* The context's notifications, shown with a kernel that cannot be made. */
std::string notes;

void CL_CALLBACK on_note(const char *text, const void *, size_t, void *)
{
    notes += text;
    notes += '\n';
}

const cl_context_properties printf_callback_property = 0x40B0;
const cl_context_properties printf_size_property = 0x40B1;

class opencl_kernel_printf : public ::testing::Test {
protected:
    void SetUp() override
    {
        clcc_set_interface_only(0);
        printed.clear();
        finals.clear();
        ASSERT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
    }
    void TearDown() override
    {
        if (buffer) {
            EXPECT_EQ(clReleaseMemObject(buffer), CL_SUCCESS);
        }
        if (kernel) {
            EXPECT_EQ(clReleaseKernel(kernel), CL_SUCCESS);
        }
        if (program) {
            EXPECT_EQ(clReleaseProgram(program), CL_SUCCESS);
        }
        if (queue) {
            EXPECT_EQ(clReleaseCommandQueue(queue), CL_SUCCESS);
        }
        if (context) {
            EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
        }
        clcc_set_interface_only(-1);
    }
    /* A context (with the given printf properties) and its queue. */
    void open(const cl_context_properties *properties = nullptr)
    {
        cl_int err = 1;
        notes.clear();
        context = clCreateContext(properties, 1, &device, on_note, nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        queue = clCreateCommandQueue(context, device, 0, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        fd = zcl_context_from(context)->cctx->base.fd;
    }
    std::string build_log(cl_program p)
    {
        size_t size = 0;
        clGetProgramBuildInfo(p, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
        std::string text(size, '\0');
        clGetProgramBuildInfo(p, device, CL_PROGRAM_BUILD_LOG, size, &text[0], nullptr);
        return text.c_str();
    }
    /* Builds `source` and makes its kernel `name`; false with the log. */
    bool make_kernel(const char *source, const char *name, std::string &log)
    {
        if (kernel) {
            EXPECT_EQ(clReleaseKernel(kernel), CL_SUCCESS);
        }
        if (program) {
            EXPECT_EQ(clReleaseProgram(program), CL_SUCCESS);
        }
        kernel = nullptr;
        cl_int err = 1;
        program = clCreateProgramWithSource(context, 1, &source, nullptr, &err);
        if (err != CL_SUCCESS)
            return false;
        err = clBuildProgram(program, 1, &device, "-cl-std=CL1.2", nullptr, nullptr);
        if (err != CL_SUCCESS) {
            log = "clBuildProgram: " + std::to_string(err) + "\n" + build_log(program);
            return false;
        }
        kernel = clCreateKernel(program, name, &err);
        log = "clCreateKernel: " + std::to_string(err) + "\n" + build_log(program) + notes;
        return err == CL_SUCCESS;
    }
    /* A context whose printf text goes to the callback through a 256-byte
     * ring, and the kernel `print` of `source` with a buffer of `words`
     * results as its argument. */
    void open_ring(const char *source, size_t words)
    {
        const cl_context_properties properties[] = { printf_callback_property, (cl_context_properties)on_printf,
                                                     printf_size_property, 256, 0 };
        ASSERT_NO_FATAL_FAILURE(open(properties));
        std::string log;
        ASSERT_TRUE(make_kernel(source, "print", log)) << log;
        cl_int err = 1;
        buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, words * 4, nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &buffer), CL_SUCCESS);
    }
    /* Runs the kernel over `global` items in groups of `local` and checks
     * that the simulator interpreted every job; returns what reached
     * standard output meanwhile. */
    std::string run(size_t global, size_t local)
    {
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
        fflush(stdout);
        testing::internal::CaptureStdout();
        const size_t l[1] = { local };
        const cl_int enqueued =
            clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, local ? l : nullptr, 0, nullptr, nullptr);
        const cl_int finished = clFinish(queue);
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(enqueued, CL_SUCCESS);
        EXPECT_EQ(finished, CL_SUCCESS);
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
        char message[256] = "";
        zuno_sim_last_clause_message(message, sizeof(message));
        EXPECT_EQ(after.unmodelled, before.unmodelled) << message;
        EXPECT_GT(after.modelled, before.modelled) << message;
        EXPECT_EQ(message[0], '\0') << message;
        return out;
    }
    /* The ring's rules, as the two tests below check them. */
    void overflow_the_ring_from_one_item();
    void fill_the_ring_from_several_groups();
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;
    cl_kernel kernel = nullptr;
    cl_mem buffer = nullptr;
    int fd = -1;
};

/* The same on a GPU with sub-groups (no 64-bit clauses, memory
 * instructions that name their space), whose code for printf and its
 * registers differ: its result must still reach the caller. */
class opencl_kernel_printf_sub_groups : public opencl_kernel_printf {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(enter_sim_product(sim_product_with_sub_groups));
        opencl_kernel_printf::SetUp();
    }
    void TearDown() override
    {
        opencl_kernel_printf::TearDown();
        leave_sim_product();
    }
};

/* A kernel's printf statement and the C library's text of it. */
struct print_case {
    const char *what;
    const char *body; /* the kernel's statements */
    const char *expected;
};

const print_case print_cases[] = {
    { "integers", "printf(\"%d %i %u|%5d|%-5d|%05d|%+d|% d|%.3d\\n\", -42, 7, 4000000000u, 12, 12, -12, 3, 3, 5);",
      "-42 7 4000000000|   12|12   |-0012|+3| 3|005\n" },
    { "bases", "printf(\"%x %X %#x %o %#o %8.4x %c\\n\", 255, 255, 255, 8, 8, 0xab, 65);",
      "ff FF 0xff 10 010     00ab A\n" },
    { "fixed", "printf(\"%f|%.2f|%8.3f|%-8.1f|%+.0f|%#.0f|%f\\n\", 1.5f, 3.14159f, -2.5f, 0.25f, 2.5f, 3.0f, 1e10f);",
      "1.500000|3.14|  -2.500|0.2     |+2|3.|10000000000.000000\n" },
    { "exponent", "printf(\"%e|%.3e|%E|%12.2e|%e\\n\", 1234.5f, 0.000123f, 1e-10f, -7.0f, 0.0f);",
      "1.234500e+03|1.230e-04|1.000000E-10|   -7.00e+00|0.000000e+00\n" },
    { "general", "printf(\"%g|%g|%g|%.3g|%#g|%G|%g\\n\", 100000.0f, 1000000.0f, 0.0001f, 3.14159f, 1.5f, 1e-5f, 0.5f);",
      "100000|1e+06|0.0001|3.14|1.50000|1E-05|0.5\n" },
    { "hexadecimal", "printf(\"%a|%.2a|%A|%a\\n\", 1.0f, 1.999f, -0.5f, 0.0f);", "0x1p+0|0x2.00p+0|-0X1P-1|0x0p+0\n" },
    { "not finite", "printf(\"%f %e %G %5.1f\\n\", INFINITY, -INFINITY, NAN, INFINITY);", "inf -inf NAN   inf\n" },
    { "strings and characters", "printf(\"[%s] [%.3s] [%8s] [%-4s] [%c%c] 100%%\\n\", \"word\", \"truncated\", "
                                "\"right\", \"l\", 'o', 'k');",
      "[word] [tru] [   right] [l   ] [ok] 100%\n" },
    { "no conversion", "printf(\"plain text\\n\");", "plain text\n" },
};

/* Conversions with a length modifier (hh, h, l) and of vectors, also with
 * arguments of another width than the conversion reads: each is converted
 * to that width (by sign for d and i, by zeros otherwise), and the
 * arguments after it are still read right. */
const print_case wide_print_cases[] = {
    { "short lengths", "printf(\"%hhd %hd %hhu\\n\", 300, 70000, 511);", "44 4464 255\n" },
    { "long lengths", "printf(\"%ld %lu %lx %li\\n\", -9000000000l, 18446744073709551615ul, 0x123456789abl, 5l);",
      "-9000000000 18446744073709551615 123456789ab 5\n" },
    { "vectors", "printf(\"%v4hld|%v2hli|%v3hlu|%v4hhx|%v2hd\\n\", (int4)(1, -2, 3, -4), (int2)(5, 6), (uint3)(7, 8, 9), "
                 "(uchar4)(10, 11, 254, 255), (short2)(-1, 2));",
      "1,-2,3,-4|5,6|7,8,9|a,b,fe,ff|-1,2\n" },
    { "float vectors", "printf(\"%v4hlf|%v2hle|%.1v2hlf\\n\", (float4)(1.0f, 2.5f, -3.0f, 0.125f), (float2)(10.0f, 0.5f), "
                       "(float2)(1.25f, 2.75f));",
      "1.000000,2.500000,-3.000000,0.125000|1.000000e+01,5.000000e-01|1.2,2.8\n" },
    { "long vectors", "printf(\"%v2ld|%v3lx|%#v2lo|%+v4li\\n\", (long2)(-9000000000l, 9000000000l), (ulong3)(1, 0xfedcba9876543210ul, 3), "
                      "(ulong2)(8, 0), (long4)(-1, 0, 1, 0x7fffffffffffffffl));",
      "-9000000000,9000000000|1,fedcba9876543210,3|010,0|-1,+0,+1,+9223372036854775807\n" },
    { "wide vectors", "printf(\"%v8hd|%v16hhx\\n\", (short8)(-32768, 32767, 0, 1, -1, 2, -2, 3), "
                      "(char16)(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, -1));",
      "-32768,32767,0,1,-1,2,-2,3|0,1,2,3,4,5,6,7,8,9,a,b,c,d,e,ff\n" },
    { "padded lengths", "printf(\"%05hhd|%-6hu|%#hx|%20.18lo|%+ld\\n\", (char)-5, (ushort)65535, (short)-1, 0x7fffffffffffl, 0l);",
      "-0005|65535 |0xffff|  003777777777777777|+0\n" },
    { "argument widths", "printf(\"%ld|%lx|%d|%x|%v2hld|%v2hhu|%lu|%v2hlf|%hhd\\n\", -5, -1, 6l, 0x100000001ul, "
                         "(short2)(-1, 2), (int2)(257, -1), (uchar)200, (half2)(0.5h, 2.0h), 0x1ff);",
      "-5|ffffffff|6|1|-1,2|1,255|200|0.500000,2.000000|-1\n" },
    { "three-element vectors", "printf(\"%v3hd|%v3hhx|%v3hu|%v3hlf\\n\", (short3)(-32768, 7, 32767), (char3)(-1, 16, 127), "
                               "(ushort3)(65535, 0, 1), (float3)(0.5f, -2.0f, 8.0f));",
      "-32768,7,32767|ff,10,7f|65535,0,1|0.500000,-2.000000,8.000000\n" },
    { "half vectors", "printf(\"%v2hf|%v4hg\\n\", (half2)(0.5h, -65504.0h), (half4)(1.0h, 0.25h, -2.0h, 1024.0h));",
      "0.500000,-65504.000000|1,0.25,-2,1024\n" },
};

/* One kernel running the cases' statements in order, and the text they
 * print. */
template <size_t N> std::string print_kernel(const print_case (&cases)[N], std::string &expected)
{
    std::string source = "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\nkernel void print() {\n";
    expected.clear();
    for (const print_case &c : cases) {
        source += std::string("  ") + c.body + " /* " + c.what + " */\n";
        expected += c.expected;
    }
    return source + "}\n";
}

} // namespace

/* Every conversion family on the GPU against the C library's text, in
 * program order; running the kernel again delivers its text once more,
 * nothing of the first run twice. */
TEST_F(opencl_kernel_printf, kernels_print_what_the_c_library_prints)
{
    ASSERT_NO_FATAL_FAILURE(open());
    std::string expected, log;
    const std::string source = print_kernel(print_cases, expected);
    ASSERT_TRUE(make_kernel(source.c_str(), "print", log)) << log;
    EXPECT_EQ(run(1, 1), expected);
    EXPECT_EQ(run(1, 1), expected);
}

TEST_F(opencl_kernel_printf, wide_and_vector_conversions_print_what_the_c_library_prints)
{
    ASSERT_NO_FATAL_FAILURE(open());
    std::string expected, log;
    const std::string source = print_kernel(wide_print_cases, expected);
    ASSERT_TRUE(make_kernel(source.c_str(), "print", log)) << log;
    EXPECT_EQ(run(1, 1), expected);
}

/* A work-item printing more than the ring holds: what fits is delivered
 * through the callback (not standard output), each message that would
 * overwrite undrained text is refused (printf gives -1) and the text
 * already there is kept; the next run has the room again, and text that
 * wraps around the ring's end arrives in two pieces, the first not final. */
void opencl_kernel_printf::overflow_the_ring_from_one_item()
{
    /* 24 bytes a line: ten fit the 256-byte ring, and later runs wrap. */
    const size_t lines = 12;
    ASSERT_NO_FATAL_FAILURE(open_ring("kernel void print(global int *result) {\n"
                                      "  for (int k = 0; k < 12; ++k)\n"
                                      "    result[k] = printf(\"line %02d of the 256 ring\\n\", k);\n"
                                      "}\n",
                                      lines));
    /* The ring's model: a message is refused when the ring is already
     * overrun (nothing reserved) or when it does not fit behind the
     * undrained text (its room reserved and skipped by the drain). */
    uint32_t reserved = 0;
    bool wrapped = false;
    for (int lap = 0; lap < 4; ++lap) {
        SCOPED_TRACE(testing::Message() << "run " << lap);
        const uint32_t drained = reserved;
        std::string expected;
        std::vector<int32_t> want(lines, -1);
        for (size_t k = 0; k < lines; ++k) {
            if (reserved - drained > 256)
                continue;
            const uint32_t at = reserved;
            reserved += 24;
            if (at - drained + 24 > 256)
                continue;
            want[k] = 0;
            char line[64];
            snprintf(line, sizeof line, "line %02zu of the 256 ring\n", k);
            expected += line;
        }
        const bool wraps = drained % 256 + expected.size() > 256;
        wrapped |= wraps;
        printed.clear();
        finals.clear();
        EXPECT_EQ(run(1, 1), "") << "a context with a callback prints nothing itself";
        std::vector<int32_t> results(lines, 7);
        ASSERT_EQ(clEnqueueReadBuffer(queue, buffer, CL_TRUE, 0, lines * 4, results.data(), 0, nullptr, nullptr),
                  CL_SUCCESS);
        EXPECT_EQ(results, want);
        EXPECT_EQ(printed, expected);
        EXPECT_EQ(finals.size(), wraps ? 2u : 1u);
        ASSERT_FALSE(finals.empty());
        EXPECT_EQ(finals.back(), 1u);
        for (size_t f = 0; f + 1 < finals.size(); ++f)
            EXPECT_EQ(finals[f], 0u) << "only the last piece is final";
    }
    EXPECT_TRUE(wrapped) << "a run whose text wraps around the ring's end";
}

TEST_F(opencl_kernel_printf, one_work_item_overflowing_the_ring_keeps_what_fits)
{
    overflow_the_ring_from_one_item();
}

TEST_F(opencl_kernel_printf_sub_groups, one_work_item_overflowing_the_ring_keeps_what_fits)
{
    overflow_the_ring_from_one_item();
}

/* Several work-items in several work-groups: every message arrives whole,
 * once, and the messages of one work-item in the order it printed them. */
TEST_F(opencl_kernel_printf, each_message_arrives_whole_and_in_program_order)
{
    ASSERT_NO_FATAL_FAILURE(open());
    std::string log;
    ASSERT_TRUE(make_kernel("kernel void print() {\n"
                            "  int i = get_global_id(0);\n"
                            "  printf(\"first %d of group %d\\n\", i, (int)get_group_id(0));\n"
                            "  printf(\"second %d: %f\\n\", i, i * 0.5f);\n"
                            "}\n",
                            "print", log))
        << log;
    const size_t items = 40;
    const std::string out = run(items, 8);
    std::map<std::string, size_t> position;
    size_t at = 0, line = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a message cut short: " << out.substr(at);
        const std::string text = out.substr(at, end - at);
        EXPECT_TRUE(position.emplace(text, line++).second) << "printed twice: " << text;
        at = end + 1;
    }
    EXPECT_EQ(position.size(), 2 * items);
    for (size_t i = 0; i < items; ++i) {
        char first[64], second[64];
        snprintf(first, sizeof first, "first %zu of group %zu", i, i / 8);
        snprintf(second, sizeof second, "second %zu: %f", i, i * 0.5);
        ASSERT_EQ(position.count(first), 1u) << first;
        ASSERT_EQ(position.count(second), 1u) << second;
        EXPECT_LT(position[first], position[second]) << "work-item " << i;
    }
}

/* Ten thousand formatted lines of one work-item reach the callback whole
 * and in the order printed, as the C library formats them. */
TEST_F(opencl_kernel_printf, thousands_of_lines_arrive_in_order_through_the_callback)
{
    const cl_context_properties properties[] = { printf_callback_property, (cl_context_properties)on_printf,
                                                 printf_size_property, 1 << 20, 0 };
    ASSERT_NO_FATAL_FAILURE(open(properties));
    std::string log;
    const unsigned lines = 10000;
    const std::string source = "kernel void print() {\n"
                               "  for (int i = 0; i < " + std::to_string(lines) + "; ++i)\n"
                               "    printf(\"%05d|%x|%.2f|%s\\n\", i, i * 2654435761u, i * 0.25f, i % 3 ? \"b\" : \"fizz\");\n"
                               "}\n";
    ASSERT_TRUE(make_kernel(source.c_str(), "print", log)) << log;
    EXPECT_EQ(run(1, 1), "") << "a context with a callback prints nothing itself";
    std::string expected;
    for (unsigned i = 0; i < lines; ++i) {
        char line[64];
        snprintf(line, sizeof line, "%05u|%x|%.2f|%s\n", i, i * 2654435761u, i * 0.25f, i % 3 ? "b" : "fizz");
        expected += line;
    }
    ASSERT_EQ(printed.size(), expected.size());
    EXPECT_TRUE(printed == expected) << "first difference at byte "
                                     << std::mismatch(printed.begin(), printed.end(), expected.begin()).first -
                                            printed.begin();
}

/* With a printf callback the text goes there and not to standard output.
 * Work-items of several groups printing more than the ring holds: what
 * fits is delivered, each message that would overwrite undrained text is
 * refused (printf gives -1) and the text already there is kept; the next
 * run has the room again, and starts where the room of the last one ended
 * (refused messages keep the room they reserved), so its text wraps around
 * the ring's end and arrives in two pieces, the first not final. */
void opencl_kernel_printf::fill_the_ring_from_several_groups()
{
    /* 25 bytes a line: ten fit the 256-byte ring, and the second run
     * starts past the ring's first 16 bytes, whatever was refused. */
    const size_t items = 12;
    ASSERT_NO_FATAL_FAILURE(open_ring("kernel void print(global int *result) {\n"
                                      "  int i = get_global_id(0);\n"
                                      "  result[i] = printf(\"line %02d of the 256 ring!\\n\", i);\n"
                                      "}\n",
                                      items));
    zcl_context *c = zcl_context_from(context);
    zcl_device *d = zcl_queue_of(queue)->device;
    for (int lap = 0; lap < 2; ++lap) {
        SCOPED_TRACE(testing::Message() << "run " << lap);
        printed.clear();
        finals.clear();
        /* Where this run's text starts: behind all the room reserved. */
        zcl_mem *ring = zcl_printf_buffer_get(c, d);
        ASSERT_NE(ring, nullptr);
        bool device_side = false;
        zcl_mem_backing *backing = zcl_mem_get_backing(ring, d, &device_side);
        ASSERT_NE(backing, nullptr);
        zcl_backing_sync_to_cpu(backing, 0, ZCL_PRINTF_HEADER_BYTES);
        uint32_t start = 0;
        memcpy(&start, static_cast<const uint8_t *>(backing->ops->cpu_address(backing)) + ZCL_PRINTF_WRITE, 4);
        EXPECT_EQ(start == 0, lap == 0);
        EXPECT_EQ(run(items, 4), "") << "a context with a callback prints nothing itself";
        std::vector<int32_t> results(items, 7);
        ASSERT_EQ(clEnqueueReadBuffer(queue, buffer, CL_TRUE, 0, items * 4, results.data(), 0, nullptr, nullptr),
                  CL_SUCCESS);
        size_t accepted = 0;
        for (size_t i = 0; i < items; ++i) {
            EXPECT_TRUE(results[i] == 0 || results[i] == -1) << i << ": " << results[i];
            if (results[i] != 0)
                continue;
            ++accepted;
            char line[64];
            snprintf(line, sizeof line, "line %02zu of the 256 ring!\n", i);
            EXPECT_NE(printed.find(line), std::string::npos) << line;
        }
        /* Each run starts on a drained ring: exactly ten lines fit. */
        EXPECT_EQ(accepted, 10u);
        EXPECT_EQ(printed.size(), 10u * 25u);
        const bool wraps = start % 256 + printed.size() > 256;
        EXPECT_EQ(wraps, lap == 1);
        EXPECT_EQ(finals.size(), wraps ? 2u : 1u);
        ASSERT_FALSE(finals.empty());
        EXPECT_EQ(finals.back(), 1u);
        for (size_t f = 0; f + 1 < finals.size(); ++f)
            EXPECT_EQ(finals[f], 0u) << "only the last piece is final";
    }
}

TEST_F(opencl_kernel_printf, a_full_ring_keeps_its_text_and_refuses_the_rest)
{
    fill_the_ring_from_several_groups();
}

TEST_F(opencl_kernel_printf_sub_groups, a_full_ring_keeps_its_text_and_refuses_the_rest)
{
    fill_the_ring_from_several_groups();
}

namespace {

struct bad_format_case {
    const char *call;
    const char *error; /* the build log's line */
};

const bad_format_case bad_format_cases[] = {
    { "printf(\"%q\\n\")", "error: printf in 'bad' cannot print the format \"%q\\n\": the conversion '%q' is not one "
                           "printf knows." },
    { "printf(\"%v4d\\n\", (int4)(1))", "error: printf in 'bad' cannot print the format \"%v4d\\n\": the vector "
                                        "conversion '%v4d' has no length modifier (hh, h, hl or l)." },
    { "printf(\"%v5hld\\n\", 1)", "error: printf in 'bad' cannot print the format \"%v5hld\\n\": the vector size of "
                                  "'%v5hld' is not 2, 3, 4, 8 or 16." },
    { "printf(\"%d and %d\\n\", 1)", "error: printf in 'bad' cannot print the format \"%d and %d\\n\": the "
                                     "conversion '%d' has no argument." },
    { "printf(\"%hlf\\n\", 1.0f)", "error: printf in 'bad' cannot print the format \"%hlf\\n\": the length "
                                   "modifier hl of '%hlf' is for vectors only." },
    { "printf(\"%hf\\n\", 1.0f)", "error: printf in 'bad' cannot print the format \"%hf\\n\": the length "
                                  "modifier of '%hf' does not apply to a floating-point conversion." },
    { "printf(\"%v4hld\\n\", 1)", "error: printf in 'bad' cannot print the format \"%v4hld\\n\": the argument of "
                                  "the vector conversion '%v4hld' is not a vector of 4 elements." },
    { "printf(\"%d\\n\", (int2)(1, 2))", "error: printf in 'bad' cannot print the format \"%d\\n\": the argument "
                                         "of the conversion '%d' is a vector; a vector conversion (%v2...) prints "
                                         "it." },
    { "printf(\"%99999999d\\n\", 1)", "error: printf in 'bad' cannot print the format \"%99999999d\\n\": the field "
                                      "width or precision of '%99999999d' is too large." },
    { "printf(\"100%\")", "error: printf in 'bad' cannot print the format \"100%\": the format ends inside the "
                          "conversion '%'." },
    { "printf(\"%d\\n\", 1.0f)", "error: printf in 'bad' cannot print the format \"%d\\n\": the argument of the "
                                "conversion '%d' is not an integer." },
    { "printf(\"%f\\n\", 1)", "error: printf in 'bad' cannot print the format \"%f\\n\": the argument of the "
                             "conversion '%f' is not a floating-point value." },
    { "printf(\"%v2hlf\\n\", (int2)(1, 2))", "error: printf in 'bad' cannot print the format \"%v2hlf\\n\": the "
                                           "argument of the conversion '%v2hlf' is not a floating-point value." },
    { "printf(\"%s\\n\", 1)", "error: printf in 'bad' cannot print the format \"%s\\n\": the argument of the "
                             "conversion '%s' is not a pointer." },
};

} // namespace

/* A format the library cannot print is refused at build, with the call's
 * function, the format and the conversion at fault in the build log; the
 * process goes on. */
TEST_F(opencl_kernel_printf, a_format_printf_cannot_print_is_refused_at_build)
{
    ASSERT_NO_FATAL_FAILURE(open());
    for (const bad_format_case &c : bad_format_cases) {
        SCOPED_TRACE(c.call);
        const std::string source = std::string("kernel void bad() { ") + c.call + "; }\n";
        std::string log;
        EXPECT_FALSE(make_kernel(source.c_str(), "bad", log));
        EXPECT_NE(log.find("clBuildProgram: " + std::to_string(CL_BUILD_PROGRAM_FAILURE)), std::string::npos) << log;
        EXPECT_NE(log.find(std::string(c.error) + "\n"), std::string::npos) << log;
    }
}

/* The ring as the runtime makes and drains it, with the kernels' side
 * written by the test: one ring per device, made once with its header;
 * what kernels committed reaches standard output when the context has no
 * printf callback, the room of refused messages is skipped, and nothing is
 * delivered twice. */
TEST_F(opencl_kernel_printf, the_ring_is_made_once_and_drained_to_standard_output)
{
    const cl_context_properties properties[] = { printf_size_property, 256, 0 };
    ASSERT_NO_FATAL_FAILURE(open(properties));
    zcl_context *c = zcl_context_from(context);
    zcl_device *d = zcl_queue_of(queue)->device;
    zcl_mem *ring = zcl_printf_buffer_get(c, d);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(zcl_printf_buffer_get(c, d), ring) << "one ring per device";
    EXPECT_EQ(ring->size, 256u + ZCL_PRINTF_HEADER_BYTES);
    EXPECT_NE(zcl_printf_buffer_address(ring, d), 0u);
    bool device_side = false;
    zcl_mem_backing *backing = zcl_mem_get_backing(ring, d, &device_side);
    ASSERT_NE(backing, nullptr);
    uint8_t *cpu = static_cast<uint8_t *>(backing->ops->cpu_address(backing));
    ASSERT_NE(cpu, nullptr);
    const uint32_t header[4] = { 256, 0, 0, 0 };
    EXPECT_EQ(memcmp(cpu, header, sizeof header), 0) << "capacity, then nothing written, read or committed";

    struct lap {
        uint32_t committed, refused; /* bytes of this lap */
    };
    /* 200 bytes; 100 with 56 refused after them (wrapping); exactly 256. */
    const lap laps[] = { { 200, 0 }, { 100, 56 }, { 256, 0 } };
    uint32_t position = 0;
    for (const lap &l : laps) {
        SCOPED_TRACE(testing::Message() << "from " << position);
        std::string text;
        for (uint32_t i = 0; i < l.committed; ++i)
            text += (char)('a' + (position + i) % 26);
        for (uint32_t i = 0; i < l.committed; ++i)
            cpu[ZCL_PRINTF_HEADER_BYTES + ((position + i) & 255)] = (uint8_t)text[i];
        const uint32_t committed = position + l.committed, reserved = committed + l.refused;
        memcpy(cpu + ZCL_PRINTF_WRITE, &reserved, 4);
        memcpy(cpu + ZCL_PRINTF_COMMITTED, &committed, 4);
        fflush(stdout);
        testing::internal::CaptureStdout();
        zcl_printf_kernel_completed(c, d);
        zcl_printf_kernel_completed(c, d); /* nothing new: nothing printed */
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), text);
        uint32_t read = 0, next = 0;
        memcpy(&read, cpu + ZCL_PRINTF_READ, 4);
        memcpy(&next, cpu + ZCL_PRINTF_COMMITTED, 4);
        EXPECT_EQ(read, reserved) << "the kernels' room starts behind everything reserved";
        EXPECT_EQ(next, reserved);
        position = reserved;
    }
}

