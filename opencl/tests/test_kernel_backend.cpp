/* Kernels that reach the back end's harder corners, compiled to GPU code
 * and run on the simulated GPU against host results: 64-bit integer
 * arithmetic and compares in every form a kernel writes them, loops over
 * the slots of a window that store per work-item, compare-exchange loops
 * with returns inside, kernels whose only work is a library helper, and
 * single-precision denormals; and the back end's kernels compiled packed
 * and one instruction per clause. Every run checks that the simulator
 * interpreted each job. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "opencl/tests/compute_test_util.h"
#include "compiler/backend/zuno_backend.h"

namespace {

/* The compute fixture, building each kernel of a test in a program of
 * its own. */
class opencl_backend : public opencl_compute {
protected:
    bool make_kernel(const std::string &source, const char *name, std::string &log)
    {
        release_program();
        return opencl_compute::make_kernel(source.c_str(), name, "-cl-std=CL2.0", log);
    }
    void set_buffers(std::initializer_list<cl_mem> args)
    {
        cl_uint i = 0;
        for (cl_mem m : args)
            ASSERT_EQ(clSetKernelArg(kernel, i++, sizeof(cl_mem), &m), CL_SUCCESS);
    }
};

/* One 64-bit operation: its OpenCL C expression over long a, b and ulong
 * ua, ub, and the host's result. */
struct long_case {
    const char *expression;
    std::function<uint64_t(int64_t, int64_t)> host;
};

int64_t sdiv(int64_t a, int64_t b)
{
    return b == 0 || (a == INT64_MIN && b == -1) ? 0 : a / b;
}
int64_t srem(int64_t a, int64_t b)
{
    return b == 0 || (a == INT64_MIN && b == -1) ? 0 : a % b;
}
uint64_t bit(bool b, unsigned at)
{
    return (uint64_t)b << at;
}

const long_case long_cases[] = {
    { "a + b", [](int64_t a, int64_t b) { return (uint64_t)a + (uint64_t)b; } },
    { "a - b", [](int64_t a, int64_t b) { return (uint64_t)a - (uint64_t)b; } },
    { "a * b", [](int64_t a, int64_t b) { return (uint64_t)a * (uint64_t)b; } },
    { "(b == 0 || (a == LONG_MIN && b == -1)) ? 0 : a / b", [](int64_t a, int64_t b) { return (uint64_t)sdiv(a, b); } },
    { "(b == 0 || (a == LONG_MIN && b == -1)) ? 0 : a % b", [](int64_t a, int64_t b) { return (uint64_t)srem(a, b); } },
    { "ub == 0 ? 0 : ua / ub", [](int64_t a, int64_t b) { return b ? (uint64_t)a / (uint64_t)b : 0; } },
    { "ub == 0 ? 0 : ua % ub", [](int64_t a, int64_t b) { return b ? (uint64_t)a % (uint64_t)b : 0; } },
    { "a << (b & 63)", [](int64_t a, int64_t b) { return (uint64_t)a << (b & 63); } },
    { "a >> (b & 63)", [](int64_t a, int64_t b) { return (uint64_t)(a >> (b & 63)); } },
    { "ua >> (b & 63)", [](int64_t a, int64_t b) { return (uint64_t)a >> (b & 63); } },
    { "(a << 13) ^ (a >> 37) ^ (ua >> 32)",
      [](int64_t a, int64_t) { return ((uint64_t)a << 13) ^ (uint64_t)(a >> 37) ^ ((uint64_t)a >> 32); } },
    /* Compares kept as values, each verdict a bit of the result. */
    { "(ulong)(a < b) | (ulong)(a <= b) << 1 | (ulong)(a > b) << 2 | (ulong)(a >= b) << 3 | (ulong)(a == b) << 4 |"
      " (ulong)(a != b) << 5 | (ulong)(ua < ub) << 6 | (ulong)(ua <= ub) << 7 | (ulong)(ua > ub) << 8 |"
      " (ulong)(ua >= ub) << 9",
      [](int64_t a, int64_t b) {
          const uint64_t ua = (uint64_t)a, ub = (uint64_t)b;
          return bit(a < b, 0) | bit(a <= b, 1) | bit(a > b, 2) | bit(a >= b, 3) | bit(a == b, 4) | bit(a != b, 5) |
                 bit(ua < ub, 6) | bit(ua <= ub, 7) | bit(ua > ub, 8) | bit(ua >= ub, 9);
      } },
    /* Compares with constants, selecting and branching. */
    { "(a < 0 ? 1 : 0) | (ua > 0xffffffffUL ? 2 : 0) | (a == 0 ? 4 : 0) | (a >= -5 ? 8 : 0) |"
      " (ua < 4294967296UL ? 16 : 0) | (a != LONG_MIN ? 32 : 0)",
      [](int64_t a, int64_t) {
          const uint64_t ua = (uint64_t)a;
          return bit(a < 0, 0) | bit(ua > 0xffffffffu, 1) | bit(a == 0, 2) | bit(a >= -5, 3) |
                 bit(ua < 4294967296u, 4) | bit(a != INT64_MIN, 5);
      } },
    { "a < b ? a : b", [](int64_t a, int64_t b) { return (uint64_t)(a < b ? a : b); } },
    { "max(ua, ub)", [](int64_t a, int64_t b) { return std::max((uint64_t)a, (uint64_t)b); } },
    { "(ulong)abs(a)", [](int64_t a, int64_t) { return a < 0 ? 0 - (uint64_t)a : (uint64_t)a; } },
    { "-a ^ (~b & a) ^ (a | b)", [](int64_t a, int64_t b) { return (0 - (uint64_t)a) ^ (uint64_t)(~b & a) ^ (uint64_t)(a | b); } },
    { "(ulong)clz(a) | (ulong)popcount(b) << 8",
      [](int64_t a, int64_t b) {
          return (uint64_t)(a ? __builtin_clzll((uint64_t)a) : 64) | (uint64_t)__builtin_popcountll((uint64_t)b) << 8;
      } },
    { "add_sat(a, b)",
      [](int64_t a, int64_t b) {
          int64_t r;
          return (uint64_t)(__builtin_add_overflow(a, b, &r) ? (a < 0 ? INT64_MIN : INT64_MAX) : r);
      } },
    { "hadd(ua, ub)",
      [](int64_t a, int64_t b) { return ((uint64_t)a >> 1) + ((uint64_t)b >> 1) + ((uint64_t)a & (uint64_t)b & 1); } },
    { "(long)(int)a * (long)(uint)b", [](int64_t a, int64_t b) { return (uint64_t)((int64_t)(int32_t)a * (int64_t)(uint32_t)b); } },
};

/* A kernel per case: each element of the result is the expression over the
 * element's operands. */
std::string long_kernel(const long_case &c)
{
    return std::string("kernel void longs(global const long *as, global const long *bs, global long *out)\n"
                       "{ size_t i = get_global_id(0); long a = as[i], b = bs[i]; ulong ua = a, ub = b;\n"
                       "  out[i] = (long)(") +
           c.expression + "); }\n";
}

/* Operands: the edge values against each other, then seeded random pairs of
 * every magnitude. */
void long_operands(std::mt19937_64 &random, std::vector<int64_t> &a, std::vector<int64_t> &b)
{
    const int64_t edges[] = { 0, 1, -1, 2, -5, 7, INT64_MIN, INT64_MAX, 1ll << 32, (1ll << 32) - 1, -(1ll << 32),
                              0x7fffffff, (int64_t)0x80000000u, (int64_t)0xffffffff00000000ull };
    for (int64_t x : edges)
        for (int64_t y : edges) {
            a.push_back(x);
            b.push_back(y);
        }
    while (a.size() < 512) {
        const unsigned shift_a = (unsigned)(random() % 64), shift_b = (unsigned)(random() % 64);
        a.push_back((int64_t)random() >> shift_a);
        b.push_back((int64_t)random() >> shift_b);
        if (random() % 8 == 0)
            b.back() = a.back(); /* equal operands */
    }
}

} // namespace

/* Every 64-bit operation a kernel writes, on edge and seeded random
 * operands, against the host's arithmetic. */
TEST_F(opencl_backend, long_arithmetic_and_compares_match_the_host)
{
    const uint32_t seed = test_seed();
    std::mt19937_64 random(seed);
    std::vector<int64_t> a, b;
    long_operands(random, a, b);
    const size_t n = a.size();
    for (const long_case &c : long_cases) {
        SCOPED_TRACE(testing::Message() << c.expression << ", seed " << seed);
        std::string log;
        if (!make_kernel(long_kernel(c), "longs", log)) {
            ADD_FAILURE() << log;
            continue;
        }
        std::vector<int64_t> out(n, 0x5a5a5a5a);
        cl_mem ma = buffer_of(a.data(), n * 8), mb = buffer_of(b.data(), n * 8), mo = buffer_of(out.data(), n * 8);
        set_buffers({ ma, mb, mo });
        run(n, 64);
        read(mo, out.data(), n * 8);
        size_t wrong = 0;
        for (size_t i = 0; i < n && wrong < 4; ++i)
            if ((uint64_t)out[i] != c.host(a[i], b[i])) {
                ++wrong;
                ADD_FAILURE() << "element " << i << ": a " << a[i] << ", b " << b[i] << " gave " << out[i]
                              << ", the host " << (int64_t)c.host(a[i], b[i]);
            }
    }
}

/* The same operations for a GPU without 64-bit clauses (kq5), whose
 * 64-bit integers are word pairs in 32-bit clauses: every kernel compiles
 * to code the encoder takes. The simulated device is the default GPU, so
 * these kernels are compiled, not run; the word-pair sequences themselves
 * run in the back end's own evaluator tests. */
TEST(opencl_backend_kq5, long_operations_compile_to_word_pairs)
{
    clcc_context *context = nullptr;
    ASSERT_EQ(clcc_context_create(nullptr, &context), 0u);
    clcc_set_interface_only(0);
    std::vector<std::string> sources;
    for (const long_case &c : long_cases)
        sources.push_back(long_kernel(c));
    /* The address of a program-scope variable, a 64-bit constant. */
    sources.push_back("global int g[4];\n"
                      "kernel void longs(global long *out) { out[get_global_id(0)] = (long)&g[1]; g[2] = 1; }\n");
    for (const std::string &source : sources) {
        SCOPED_TRACE(source);
        clcc_compiler *compiler = nullptr;
        ASSERT_EQ(clcc_compiler_create(2, 64, 0x0f0000u, context, &compiler), 0u);
        EXPECT_EQ(clcc_build(compiler, source.c_str(), "-cl-std=CL2.0"), 0u) << clcc_get_build_log(compiler);
        clcc_binary_result *set = nullptr;
        EXPECT_EQ(clcc_get_kernel(compiler, "longs", &set), 0u) << clcc_get_build_log(compiler);
        clcc_compiler_destroy(compiler);
    }
    clcc_set_interface_only(-1);
    clcc_context_destroy(context);
}

/* Each work-item stores into every slot of its own window of a ring, in a
 * loop, through an address computed from a header in memory (a pipe's
 * commit shape): every slot of every window is written, by release
 * stores and by volatile ones. */
TEST_F(opencl_backend, stores_in_a_loop_over_a_window_reach_every_slot)
{
    const char *const stores[] = {
        "atomic_store_explicit((volatile global atomic_uint *)slot, lap + step, memory_order_release)",
        "*(volatile global uint *)slot = lap + step",
        "*slot = lap + step",
    };
    for (const char *store : stores) {
        SCOPED_TRACE(store);
        const std::string source =
            std::string("typedef struct { uint max_num_packets, pad[3]; } header;\n"
                        "static void publish(global header *h, uint ticket, uint step) {\n"
                        "  global uint *slot = (global uint *)((global uchar *)(h + 1) + 12u * (ticket % h->max_num_packets));\n"
                        "  uint lap = 2u * (ticket / h->max_num_packets);\n  ") +
            store +
            ";\n}\n"
            "kernel void window(global header *h, global const uint *firsts, global const uint *counts) {\n"
            "  size_t g = get_global_id(0); uint first = firsts[g], n = counts[g];\n"
            "  for (uint i = 0; i < n; ++i) publish(h, first + i, 1);\n"
            "}\n";
        std::string log;
        ASSERT_TRUE(make_kernel(source, "window", log)) << log;
        /* 24 items with windows of 0 to 3 slots, one after the other, on
         * a ring of 40 slots that the later windows wrap around. */
        const size_t items = 24;
        const uint32_t max = 40;
        std::vector<uint32_t> firsts(items), counts(items);
        uint32_t next = 17;
        for (size_t i = 0; i < items; ++i) {
            firsts[i] = next;
            counts[i] = (uint32_t)(i % 4);
            next += counts[i];
        }
        std::vector<uint32_t> block(4 + 3 * max, 0);
        block[0] = max;
        cl_mem mh = buffer_of(block.data(), block.size() * 4), mf = buffer_of(firsts.data(), items * 4);
        cl_mem mc = buffer_of(counts.data(), items * 4);
        set_buffers({ mh, mf, mc });
        run(items, 8);
        std::vector<uint32_t> got(block.size());
        read(mh, got.data(), got.size() * 4);
        std::vector<uint32_t> want = block;
        for (size_t i = 0; i < items; ++i)
            for (uint32_t k = 0; k < counts[i]; ++k) {
                const uint32_t t = firsts[i] + k;
                want[4 + 3 * (t % max)] = 2 * (t / max) + 1;
            }
        for (size_t w = 0; w < got.size(); ++w)
            EXPECT_EQ(got[w], want[w]) << "word " << w;
    }
}

/* A compare-exchange loop that returns from inside (a pipe's reservation
 * shape): items take room from a shared count while it fits; the count
 * ends at the room taken, never above the capacity, and each item says
 * whether it took its room. */
TEST_F(opencl_backend, a_compare_exchange_loop_with_returns_takes_what_fits)
{
    const char source[] =
        "static bool take(volatile global atomic_uint *held, uint capacity, uint n) {\n"
        "  uint old = atomic_load_explicit(held, memory_order_relaxed);\n"
        "  for (;;) {\n"
        "    if (n == 0 || n > capacity || old > capacity - n) return false;\n"
        "    if (atomic_compare_exchange_strong_explicit(held, &old, old + n, memory_order_acq_rel,\n"
        "                                                memory_order_relaxed))\n"
        "      return true;\n"
        "  }\n"
        "}\n"
        "kernel void reserve(global uint *held, global uint *took, uint capacity) {\n"
        "  size_t g = get_global_id(0);\n"
        "  took[g] = take((volatile global atomic_uint *)held, capacity, (uint)(g % 4)) ? 1u : 0u;\n"
        "}\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "reserve", log)) << log;
    struct reserve_case {
        uint32_t capacity;
        size_t items;
    };
    const reserve_case cases[] = { { 1000, 64 }, { 40, 64 }, { 0, 16 } };
    for (const reserve_case &rc : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << rc.capacity);
        uint32_t held = 0;
        std::vector<uint32_t> took(rc.items, 7);
        cl_mem mh = buffer_of(&held, 4), mt = buffer_of(took.data(), rc.items * 4);
        set_buffers({ mh, mt });
        ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(cl_uint), &rc.capacity), CL_SUCCESS);
        run(rc.items, 8);
        read(mh, &held, 4);
        read(mt, took.data(), rc.items * 4);
        uint32_t taken = 0, refused = 0;
        for (size_t g = 0; g < rc.items; ++g) {
            ASSERT_LE(took[g], 1u) << g;
            if (g % 4 == 0) {
                EXPECT_EQ(took[g], 0u) << "nothing to take at " << g;
            }
            taken += took[g] ? (uint32_t)(g % 4) : 0;
            refused += g % 4 && !took[g] ? 1 : 0;
        }
        EXPECT_EQ(held, taken);
        EXPECT_LE(held, rc.capacity);
        if (rc.capacity >= 1000) {
            EXPECT_EQ(refused, 0u);
        } else if (rc.capacity) {
            EXPECT_GT(refused, 0u);
            EXPECT_GT(held, rc.capacity - 3) << "a refused item would have fitted";
        }
    }
}

/* A kernel whose only work is a call to a helper named like the library's
 * own: a helper the program defines runs and writes; a name nothing
 * defines (not even the library, such as its build tool's instruction
 * names, or a name of a builtin's shape that no builtin has) is refused at
 * build, not compiled into a kernel that calls address zero or does
 * nothing and reports success. */
TEST_F(opencl_backend, a_kernel_calling_only_a_library_named_helper_runs_it_or_is_refused)
{
    const char *const defined[] = {
        "void __bifl_helper(global int *p) { p[get_global_id(0)] = 5; }\n"
        "kernel void k(global int *p) { __bifl_helper(p); }\n",
        "static void __bifl_helper(global int *p) { p[get_global_id(0)] = 5; }\n"
        "kernel void k(global int *p) { __bifl_helper(p); }\n",
    };
    for (const char *source : defined) {
        SCOPED_TRACE(source);
        std::string log;
        ASSERT_TRUE(make_kernel(source, "k", log)) << log;
        std::vector<int32_t> out(8, 0);
        cl_mem mo = buffer_of(out.data(), 32);
        set_buffers({ mo });
        run(8, 8);
        read(mo, out.data(), 32);
        EXPECT_EQ(out, std::vector<int32_t>(8, 5));
    }
    struct refused_case {
        const char *source, *error;
        cl_int status; /* of the build, or of clCreateKernel when the kernel's code is made */
    };
    const refused_case refused[] = {
        { "void __bifl_helper(global int *p);\n"
          "kernel void k(global int *p) { __bifl_helper(p); }\n",
          "error: Symbol definition not found: __bifl_helper\n", CL_BUILD_PROGRAM_FAILURE },
        { "int __bifl_add(volatile global uint *, uint) __asm(\"__bifl_atomic.add.uint.global\");\n"
          "kernel void k(global int *p) { __bifl_add((volatile global uint *)p, 5); }\n",
          "error: Symbol definition not found: __bifl_atomic.add.uint.global\n", CL_BUILD_PROGRAM_FAILURE },
        /* a helper the library keeps to itself */
        { "float __attribute__((overloadable)) __bifl_full_sin(float);\n"
          "kernel void k(global float *p) { p[0] = __bifl_full_sin(p[1]); }\n",
          "error: Symbol definition not found: _Z15__bifl_full_sinf\n", CL_BUILD_PROGRAM_FAILURE },
        /* Names of the builtins' shapes that no builtin has. */
        { "void __helper(global int *p);\n"
          "kernel void k(global int *p) { __helper(p); }\n",
          "error: Symbol definition not found: __helper\n", CL_INVALID_PROGRAM_EXECUTABLE },
        { "int __attribute__((overloadable)) frobnicate(int);\n"
          "kernel void k(global int *p) { p[0] = frobnicate(p[1]); }\n",
          "error: Symbol definition not found: _Z10frobnicatei\n", CL_INVALID_PROGRAM_EXECUTABLE },
    };
    for (const refused_case &c : refused) {
        SCOPED_TRACE(c.source);
        std::string log;
        EXPECT_FALSE(make_kernel(c.source, "k", log));
        const char *step = c.status == CL_BUILD_PROGRAM_FAILURE ? "clBuildProgram: " : "clCreateKernel: ";
        EXPECT_NE(log.find(step + std::to_string(c.status)), std::string::npos) << log;
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
    }
}

/* The reservation and the window's stores in one function: a weak
 * compare-exchange loop returning its status from inside, then a loop of
 * release stores over the slots it took. Every slot taken holds its
 * owner, no other slot is written, and each item's status is its first
 * slot or why it took none. */
TEST_F(opencl_backend, reserved_slots_are_written_by_their_owners)
{
    const char source[] =
        "static int take(volatile global atomic_uint *held, uint capacity, uint n, global uint *slots) {\n"
        "  uint old = atomic_load_explicit(held, memory_order_relaxed);\n"
        "  for (;;) {\n"
        "    if (n == 0) return -2;\n"
        "    if (n > capacity || old > capacity - n) return -1;\n"
        "    if (atomic_compare_exchange_weak_explicit(held, &old, old + n, memory_order_acq_rel,\n"
        "                                              memory_order_relaxed)) {\n"
        "      for (uint i = 0; i < n; ++i)\n"
        "        atomic_store_explicit((volatile global atomic_uint *)&slots[old + i], (uint)get_global_id(0) + 1,\n"
        "                              memory_order_release);\n"
        "      return (int)old;\n"
        "    }\n"
        "  }\n"
        "}\n"
        "kernel void k(global uint *held, global int *took, uint capacity, global uint *slots) {\n"
        "  size_t g = get_global_id(0);\n"
        "  took[g] = take((volatile global atomic_uint *)held, capacity, (uint)(g % 4), slots);\n"
        "}\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "k", log)) << log;
    const size_t items = 64;
    const uint32_t capacity = 70;
    uint32_t held = 0;
    std::vector<int32_t> took(items, 7);
    std::vector<uint32_t> slots(capacity + 8, 0);
    cl_mem mh = buffer_of(&held, 4), mt = buffer_of(took.data(), items * 4);
    cl_mem ms = buffer_of(slots.data(), slots.size() * 4);
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mh), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mt), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(cl_uint), &capacity), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel, 3, sizeof(cl_mem), &ms), CL_SUCCESS);
    run(items, 16);
    read(mh, &held, 4);
    read(mt, took.data(), items * 4);
    read(ms, slots.data(), slots.size() * 4);
    std::vector<uint32_t> want(slots.size(), 0);
    uint32_t taken = 0;
    for (size_t g = 0; g < items; ++g) {
        const uint32_t n = (uint32_t)(g % 4);
        if (!n) {
            EXPECT_EQ(took[g], -2) << g;
            continue;
        }
        if (took[g] == -1)
            continue;
        ASSERT_GE(took[g], 0) << g;
        ASSERT_LE((uint32_t)took[g] + n, capacity) << g;
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(want[(size_t)took[g] + i], 0u) << "slot " << took[g] + i << " taken twice";
            want[(size_t)took[g] + i] = (uint32_t)g + 1;
        }
        taken += n;
    }
    EXPECT_EQ(held, taken);
    EXPECT_GT(held, capacity - 3) << "a refused item would have fitted";
    EXPECT_EQ(slots, want);
}
/* Single-precision denormals as the device reports them: with
 * CL_FP_DENORM in CL_DEVICE_SINGLE_FP_CONFIG, products, sums and fused
 * multiply-adds that meet or make denormals give the host's results;
 * with -cl-denorms-are-zero each denormal source and result is the zero
 * of its sign, bit for bit. */
TEST_F(opencl_backend, single_precision_denormals_follow_the_device_and_the_option)
{
    cl_device_fp_config config = 0;
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_SINGLE_FP_CONFIG, sizeof(config), &config, nullptr), CL_SUCCESS);
    ASSERT_NE(config & CL_FP_DENORM, 0u);
    const std::vector<float> a = { 1e-20f, 1e-39f, -3e-39f, 1.0f, 0x1p-126f, -0x1p-149f };
    const std::vector<float> b = { 1e-20f, 1e-39f, 2e-39f, 1e-39f, -0x1p-127f, 0x1p-149f };
    const size_t n = a.size();
    for (const char *options : { "", "-cl-denorms-are-zero" }) {
        SCOPED_TRACE(options);
        std::string log;
        release_program();
        ASSERT_TRUE(opencl_compute::make_kernel("kernel void d(global const float *a, global const float *b,"
                                                " global float *o)\n{ size_t i = get_global_id(0);\n"
                                                "  o[3 * i] = a[i] * b[i]; o[3 * i + 1] = a[i] + b[i];"
                                                " o[3 * i + 2] = fma(a[i], b[i], a[i]); }\n",
                                                "d", options, log))
            << log;
        std::vector<float> out(3 * n, 7.0f);
        cl_mem ma = buffer_of(a.data(), n * 4), mb = buffer_of(b.data(), n * 4), mo = buffer_of(out.data(), n * 12);
        set_buffers({ ma, mb, mo });
        run(n, 0);
        read(mo, out.data(), n * 12);
        const bool flushing = *options != 0;
        auto ftz = [&](float v) { return flushing && std::fpclassify(v) == FP_SUBNORMAL ? std::copysign(0.0f, v) : v; };
        for (size_t i = 0; i < n; ++i) {
            const float x = ftz(a[i]), y = ftz(b[i]);
            const float want[3] = { ftz(x * y), ftz(x + y), ftz(std::fma(x, y, x)) };
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(memcmp(&out[3 * i + k], &want[k], 4), 0) << "operation " << k << " of " << a[i] << " and "
                                                                   << b[i] << " gave " << out[3 * i + k] << ", want "
                                                                   << want[k];
        }
    }
}

namespace {

/* The back end's piglit-like kernels (those its IR benchmarks and its
 * post-RA kernel test compile), as OpenCL C over one signature: four
 * 32-bit words of `out` per work-item, inputs `a` and `b` with 32 words
 * to spare past the last item's, and a 32-bit and a 64-bit scalar. */
struct scheduled_kernel {
    const char *name;
    const char *body;
};
const scheduled_kernel scheduled_kernels[] = {
    { "arith", "uint x = a[i], y = b[i]; uint sum = x + y, d = x - y; out[4 * i] = ((sum * d) ^ x) << 3;" },
    { "ulong_shifts", "ulong v = ((global const ulong *)a)[i] + t; "
                      "((global ulong *)out)[2 * i] = ((v << 5) >> 2) ^ t;" },
    { "reduce", "uint n = (s + i) % 17, acc = 0; for (uint j = 0; j < n; ++j) acc += a[i + j]; out[4 * i] = acc;" },
    { "mad", "float x = (int)a[i] * 0x1p-20f, y = (int)b[i] * 0x1p-20f, c = (int)s * 0x1p-24f;"
             " float r = x * y + c; ((global float *)out)[4 * i] = r < 0.0f ? x : r;" },
    { "gather", "uint j = b[i] % 256; global const float *f = (global const float *)a;"
                " ((global float *)out)[4 * i] = f[j] + f[j + 1];" },
    { "add", "out[4 * i] = a[i] + s;" },
    { "mul_sub_add", "uint v = a[i], m = v * s; out[4 * i] = m - v + 7;" },
    { "select", "int v = a[i]; out[4 * i] = v < (int)s ? v : (int)s;" },
    { "long_add_shift", "((global ulong *)out)[2 * i] = (((global const ulong *)a)[i] + t) << 3;" },
    { "float_mul_add", "global const float *f = (global const float *)a;"
                       " ((global float *)out)[4 * i] = f[i] * (float)s + 1.5f;" },
    { "int4_add", "uint4 v = vload4(i, a); vstore4(v + v, i, out);" },
    { "long_divide", "((global ulong *)out)[2 * i] = ((global const ulong *)a)[i] / (t | 1);" },
    { "private_array", "volatile uint p[8]; uint k = (s + i) & 7; p[k] = a[i]; out[4 * i] = p[k];" },
    /* Independent integer and float chains that the packer pairs. */
    { "mixed_chains",
      "uint x = a[i], y = b[i]; float f = (int)x * 0x1p-16f, g = (int)y * 0x1p-16f;"
      " uint p = x * y + s, q = (x ^ y) >> 3, r = (x | s) - y, u = min(x, y) + (p & q);"
      " float h = f * g + 0.25f, k = fmax(f, g) - h * 0.5f;"
      " out[4 * i] = p ^ r; out[4 * i + 1] = q + u; out[4 * i + 2] = as_uint(h); out[4 * i + 3] = as_uint(k);" },
};

/* The compute fixture that builds kernels under either clause form and
 * puts the option back whatever a test does. */
class opencl_backend_schedules : public opencl_backend {
protected:
    void TearDown() override
    {
        kestrinBackendOptions().ClausePerInstruction = false;
        opencl_backend::TearDown();
    }
};

} // namespace

/* The post-RA scheduler changes how a kernel's instructions share
 * clauses and tuples, never what the kernel computes: each kernel,
 * compiled packed and one instruction per clause, writes the same bytes
 * from the same seeded inputs, and packing changes the code. */
TEST_F(opencl_backend_schedules, packed_and_one_per_clause_kernels_write_the_same_bytes)
{
    const uint32_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const size_t items = 256, words = items * 4 + 32;
    std::vector<uint32_t> a(words), b(words), fill(items * 4, 0xdeadbeefu);
    for (uint32_t &w : a)
        w = random();
    for (uint32_t &w : b)
        w = random();
    const cl_uint s = random();
    const cl_ulong t = (cl_ulong)random() << 32 | random();
    unsigned changed = 0;
    for (const scheduled_kernel &k : scheduled_kernels) {
        SCOPED_TRACE(k.name);
        const std::string source = std::string("kernel void k(global uint *out, global const uint *a,"
                                               " global const uint *b, uint s, ulong t)\n"
                                               "{ uint i = get_global_id(0); ") +
                                   k.body + " }\n";
        std::vector<uint32_t> results[2];
        std::vector<unsigned char> binaries[2];
        for (int packed = 0; packed < 2; ++packed) {
            SCOPED_TRACE(packed ? "packed" : "one instruction per clause");
            const bool failed = HasFailure();
            kestrinBackendOptions().ClausePerInstruction = !packed;
            std::string log;
            ASSERT_TRUE(make_kernel(source, "k", log)) << log;
            binaries[packed] = binary(program);
            cl_mem mo = buffer_of(fill.data(), fill.size() * 4), ma = buffer_of(a.data(), words * 4),
                   mb = buffer_of(b.data(), words * 4);
            set_buffers({ mo, ma, mb });
            ASSERT_EQ(clSetKernelArg(kernel, 3, sizeof(s), &s), CL_SUCCESS);
            ASSERT_EQ(clSetKernelArg(kernel, 4, sizeof(t), &t), CL_SUCCESS);
            run(items, 64);
            results[packed].resize(fill.size());
            read(mo, results[packed].data(), fill.size() * 4);
            if (!failed && HasFailure())
                FAIL() << "the kernel did not build or run";
        }
        kestrinBackendOptions().ClausePerInstruction = false;
        EXPECT_NE(results[1], fill) << "the kernel wrote nothing";
        size_t first = 0;
        while (first < fill.size() && results[0][first] == results[1][first])
            ++first;
        EXPECT_EQ(first, fill.size()) << "word " << first << ": " << std::hex << results[1][first]
                                      << " packed, " << results[0][first] << " one instruction per clause";
        changed += binaries[0] != binaries[1];
    }
    /* Every kernel has at least two instructions a clause can pair or
     * hold together. */
    EXPECT_EQ(changed, sizeof(scheduled_kernels) / sizeof(scheduled_kernels[0]));
}
