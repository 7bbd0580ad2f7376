/* What the OpenCL object tests share: the notifications their contexts
 * give, and a fixture with the GPU device and a context whose warnings
 * reach the callback too. */
#ifndef ZUNO_OPENCL_CONTEXT_TEST_UTIL_H
#define ZUNO_OPENCL_CONTEXT_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opencl/src/zuno_opencl_priv.h"

/* Every notification since the fixture's set-up, in order. */
inline std::vector<std::string> messages;

inline void CL_CALLBACK on_message(const char *text, const void *, size_t, void *)
{
    messages.push_back(text);
}

/* Whether some notification holds the text. */
inline bool said(const char *text)
{
    for (const std::string &m : messages)
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

class opencl_context_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        messages.clear();
        ASSERT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
        cl_int err;
        context = clCreateContext(nullptr, 1, &device, on_message, nullptr, &err);
        ASSERT_NE(context, nullptr);
        /* Warnings reach the callback too. */
        zcl_context_from(context)->notifier.level = ZCL_LOG_WARNING;
    }
    void TearDown() override
    {
        if (program) {
            EXPECT_EQ(clReleaseProgram(program), CL_SUCCESS);
        }
        EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
    }
    /* The device's extension string. */
    std::string device_extensions()
    {
        size_t size = 0;
        EXPECT_EQ(clGetDeviceInfo(device, CL_DEVICE_EXTENSIONS, 0, nullptr, &size), CL_SUCCESS);
        std::string text(size, '\0');
        EXPECT_EQ(clGetDeviceInfo(device, CL_DEVICE_EXTENSIONS, size, &text[0], nullptr), CL_SUCCESS);
        return text;
    }
    /* A program of the text, built for the device. */
    cl_program build(const char *text, const char *options = "")
    {
        cl_int err = 1;
        cl_program p = clCreateProgramWithSource(context, 1, &text, nullptr, &err);
        EXPECT_EQ(err, CL_SUCCESS);
        EXPECT_EQ(clBuildProgram(p, 1, &device, options, nullptr, nullptr), CL_SUCCESS);
        return p;
    }
    /* The binary of a program built for the one device. */
    std::vector<unsigned char> binary(cl_program p)
    {
        size_t size = 0;
        EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr), CL_SUCCESS);
        std::vector<unsigned char> out(size);
        unsigned char *at = out.data();
        EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_BINARIES, sizeof(at), &at, nullptr), CL_SUCCESS);
        return out;
    }
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_program program = nullptr; /* released at tear-down when set */
};

#endif
