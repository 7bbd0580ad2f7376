/* Kernels on three-element vectors (float3, short3, char3 and their
 * unsigned forms), compiled to GPU code and run on the simulated GPU:
 * vload3 and vstore3 at every index, loads and stores through pointers to
 * three-element types (which occupy four elements of memory), and
 * conversions between them, each element checked against a C++
 * reference, and the bytes between and after the elements left as they
 * were. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "opencl/tests/compute_test_util.h"

namespace {

/* One kernel (global const T *in, global U *out), the bytes of an input
 * and an output element, how many elements an item reads and writes, and
 * the reference of output byte-string `out` from the input. */
struct vec3_case {
    const char *name;
    const char *source;
    size_t in_bytes, out_bytes; /* per item */
    void (*reference)(const uint8_t *in, uint8_t *out);
};

template <typename T> T load_at(const uint8_t *p, size_t k)
{
    T v;
    memcpy(&v, p + k * sizeof(T), sizeof(T));
    return v;
}

template <typename T> void store_at(uint8_t *p, size_t k, T v)
{
    memcpy(p + k * sizeof(T), &v, sizeof(T));
}

template <typename T> T saturate_to(double v)
{
    const double lo = (double)std::numeric_limits<T>::min(), hi = (double)std::numeric_limits<T>::max();
    if (std::isnan(v))
        return 0;
    return (T)(v < lo ? lo : v > hi ? hi : v);
}

const vec3_case vec3_cases[] = {
    { "vload3 and vstore3 of float",
      "kernel void k(global const float *in, global float *out)\n"
      "{ size_t i = get_global_id(0); float3 v = vload3(i, in); vstore3(v * 2.0f + (float3)(1.0f, 2.0f, 3.0f), i, out); }\n",
      12, 12,
      [](const uint8_t *in, uint8_t *out) {
          for (int k = 0; k < 3; ++k)
              store_at<float>(out, k, load_at<float>(in, k) * 2.0f + (float)(k + 1));
      } },
    { "vload3 and vstore3 of short",
      "kernel void k(global const short *in, global short *out)\n"
      "{ size_t i = get_global_id(0); short3 v = vload3(i, in); vstore3(v.zxy + (short3)(1, 2, 3), i, out); }\n",
      6, 6,
      [](const uint8_t *in, uint8_t *out) {
          const int order[3] = { 2, 0, 1 };
          for (int k = 0; k < 3; ++k)
              store_at<int16_t>(out, k, (int16_t)(load_at<int16_t>(in, order[k]) + k + 1));
      } },
    { "vload3 and vstore3 of char",
      "kernel void k(global const char *in, global char *out)\n"
      "{ size_t i = get_global_id(0); char3 v = vload3(i, in); vstore3((v ^ (char3)(5, 6, 7)) - v.yzx, i, out); }\n",
      3, 3,
      [](const uint8_t *in, uint8_t *out) {
          const int next[3] = { 1, 2, 0 };
          for (int k = 0; k < 3; ++k)
              out[k] = (uint8_t)(int8_t)((int8_t)(in[k] ^ (5 + k)) - (int8_t)in[next[k]]);
      } },
    { "float3 through pointers",
      "kernel void k(global const float3 *in, global float3 *out)\n"
      "{ size_t i = get_global_id(0); out[i] = in[i].zxy - in[i]; }\n",
      16, 16,
      [](const uint8_t *in, uint8_t *out) {
          const int order[3] = { 2, 0, 1 };
          for (int k = 0; k < 3; ++k)
              store_at<float>(out, k, load_at<float>(in, order[k]) - load_at<float>(in, k));
      } },
    { "short3 through pointers",
      "kernel void k(global const short3 *in, global short3 *out)\n"
      "{ size_t i = get_global_id(0); out[i] = in[i] * (short3)(3, -1, 2); }\n",
      8, 8,
      [](const uint8_t *in, uint8_t *out) {
          const int scale[3] = { 3, -1, 2 };
          for (int k = 0; k < 3; ++k)
              store_at<int16_t>(out, k, (int16_t)(load_at<int16_t>(in, k) * scale[k]));
      } },
    { "uchar3 through pointers",
      "kernel void k(global const uchar3 *in, global uchar3 *out)\n"
      "{ size_t i = get_global_id(0); out[i] = max(in[i], in[i].zyx) + (uchar3)(1); }\n",
      4, 4,
      [](const uint8_t *in, uint8_t *out) {
          for (int k = 0; k < 3; ++k)
              out[k] = (uint8_t)(std::max(in[k], in[2 - k]) + 1);
      } },
    { "float3 to short3 with saturation and rounding",
      "kernel void k(global const float *in, global short *out)\n"
      "{ size_t i = get_global_id(0); vstore3(convert_short3_sat_rte(vload3(i, in) * 100.0f), i, out); }\n",
      12, 6,
      [](const uint8_t *in, uint8_t *out) {
          for (int k = 0; k < 3; ++k)
              store_at<int16_t>(out, k, saturate_to<int16_t>(std::nearbyint((double)(load_at<float>(in, k) * 100.0f))));
      } },
    { "float3 to int3 by truncation",
      "kernel void k(global const float3 *in, global int3 *out)\n"
      "{ size_t i = get_global_id(0); out[i] = convert_int3(in[i] * 3.0f); }\n",
      16, 16,
      [](const uint8_t *in, uint8_t *out) {
          for (int k = 0; k < 3; ++k)
              store_at<int32_t>(out, k, (int32_t)(load_at<float>(in, k) * 3.0f));
      } },
    { "int3 to char3 with saturation",
      "kernel void k(global const int *in, global char *out)\n"
      "{ size_t i = get_global_id(0); vstore3(convert_char3_sat(vload3(i, in)), i, out); }\n",
      12, 3,
      [](const uint8_t *in, uint8_t *out) {
          for (int k = 0; k < 3; ++k)
              out[k] = (uint8_t)saturate_to<int8_t>((double)load_at<int32_t>(in, k));
      } },
    { "ushort3 to float3",
      "kernel void k(global const ushort *in, global float *out)\n"
      "{ size_t i = get_global_id(0); vstore3(convert_float3(vload3(i, in)) * 0.25f, i, out); }\n",
      6, 12,
      [](const uint8_t *in, uint8_t *out) {
          for (int k = 0; k < 3; ++k)
              store_at<float>(out, k, (float)load_at<uint16_t>(in, k) * 0.25f);
      } },
};

} // namespace

/* Each kernel over 257 items (work-groups of 64 and a partial one) and
 * random input bytes (floats below 2^10 in magnitude): every output byte
 * an item owns against the reference, every other byte untouched. */
TEST_F(opencl_compute, three_element_vectors_load_store_and_convert_exactly)
{
    const uint32_t seed = test_seed();
    for (const vec3_case &vc : vec3_cases) {
        SCOPED_TRACE(testing::Message() << vc.name << ", seed " << seed);
        release_program();
        std::string log;
        if (!make_kernel(vc.source, "k", "-cl-std=CL2.0", log)) {
            ADD_FAILURE() << log;
            continue;
        }
        const bool floats = strstr(vc.source, "const float") != nullptr;
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> real(-1000.0f, 1000.0f);
        const size_t n = 257;
        std::vector<uint8_t> in(n * vc.in_bytes), out(n * vc.out_bytes + 64, 0xA5), expected;
        if (floats)
            for (size_t k = 0; k < in.size() / 4; ++k)
                store_at<float>(in.data(), k, real(random));
        else
            for (uint8_t &b : in)
                b = (uint8_t)random();
        expected = out;
        for (size_t i = 0; i < n; ++i) {
            uint8_t item[64];
            memcpy(item, &expected[i * vc.out_bytes], vc.out_bytes);
            vc.reference(&in[i * vc.in_bytes], item);
            /* A pointer's element of a three-element type keeps its
             * fourth element's bytes only if the kernel never wrote them:
             * they are padding, any value goes. */
            memcpy(&expected[i * vc.out_bytes], item, vc.out_bytes);
        }
        cl_mem mi = buffer_of(in.data(), in.size()), mo = buffer_of(out.data(), out.size());
        ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mi), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mo), CL_SUCCESS);
        const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        run(n, 64);
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failures_before)
            continue;
        read(mo, out.data(), out.size());
        const size_t element = vc.out_bytes == 16 ? 12 : vc.out_bytes == 8 ? 6 : vc.out_bytes == 4 ? 3 : vc.out_bytes;
        size_t wrong = out.size();
        for (size_t b = 0; b < out.size() && wrong == out.size(); ++b)
            /* The fourth element of a three-element type is padding. */
            if (out[b] != expected[b] && (b >= n * vc.out_bytes || b % vc.out_bytes < element))
                wrong = b;
        if (wrong < n * vc.out_bytes)
            ADD_FAILURE() << "item " << wrong / vc.out_bytes << ", byte " << wrong % vc.out_bytes << ": "
                          << int(out[wrong]) << ", not " << int(expected[wrong]);
        else if (wrong < out.size())
            ADD_FAILURE() << "past the items: byte " << wrong - n * vc.out_bytes << " written";
    }
}
