/* The platform and the device list: platform and device enumeration, the
 * platform queries, the extension strings and the device-handle entry points. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "opencl/src/zuno_opencl_priv.h"

static cl_platform_id the_platform()
{
    cl_platform_id platform = nullptr;
    EXPECT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    return platform;
}

static cl_device_id the_device()
{
    cl_device_id device = nullptr;
    EXPECT_EQ(clGetDeviceIDs(the_platform(), CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
    return device;
}

static std::string platform_string(cl_platform_id platform, cl_platform_info name)
{
    size_t size = 0;
    EXPECT_EQ(clGetPlatformInfo(platform, name, 0, nullptr, &size), CL_SUCCESS);
    std::string s(size, '?');
    EXPECT_EQ(clGetPlatformInfo(platform, name, size, &s[0], nullptr), CL_SUCCESS);
    EXPECT_EQ(s.back(), '\0');
    s.pop_back();
    return s;
}

TEST(opencl_platform, platform_ids)
{
    cl_platform_id list[2] = { nullptr, nullptr };
    cl_uint n = 0;
    EXPECT_EQ(clGetPlatformIDs(0, nullptr, &n), CL_SUCCESS);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(clGetPlatformIDs(1, list, nullptr), CL_SUCCESS);
    EXPECT_NE(list[0], nullptr);
    n = 0;
    EXPECT_EQ(clGetPlatformIDs(2, list, &n), CL_SUCCESS);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(list[1], nullptr) << "one platform only";
    EXPECT_EQ(clIcdGetPlatformIDsKHR(1, &list[1], nullptr), CL_SUCCESS);
    EXPECT_EQ(list[1], list[0]) << "the ICD entry gives the same platform";
    EXPECT_EQ(*reinterpret_cast<const cl_icd_dispatch *const *>(list[0]), &zcl_dispatch)
        << "the loader finds the dispatch table at the handle";

    EXPECT_EQ(clGetPlatformIDs(0, list, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clGetPlatformIDs(1, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clIcdGetPlatformIDsKHR(0, list, &n), CL_INVALID_VALUE);
}

TEST(opencl_platform, platform_strings)
{
    cl_platform_id platform = the_platform();
    for (cl_platform_id p : { platform, static_cast<cl_platform_id>(nullptr) }) {
        EXPECT_EQ(platform_string(p, CL_PLATFORM_PROFILE), "FULL_PROFILE");
        EXPECT_EQ(platform_string(p, CL_PLATFORM_VERSION),
                  "OpenCL 2.0 v1.v13a0-01rel0.8747z14uzu16za21da2d2ov252i4vo5r");
        EXPECT_EQ(platform_string(p, CL_PLATFORM_NAME), "QXR Platform");
        EXPECT_EQ(platform_string(p, CL_PLATFORM_VENDOR), "QXR");
        EXPECT_EQ(platform_string(p, CL_PLATFORM_ICD_SUFFIX_KHR), "QXR");
        EXPECT_EQ(platform_string(p, 0x905), "QXR");
    }
    size_t size = 0;
    EXPECT_EQ(clGetPlatformInfo(platform, CL_PLATFORM_ICD_SUFFIX_KHR, 0, nullptr, &size), CL_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(clGetPlatformInfo(platform, 0x906, 0, nullptr, &size), CL_INVALID_VALUE);
    EXPECT_EQ(clGetPlatformInfo(platform, 0x8FF, 0, nullptr, &size), CL_INVALID_VALUE);

    char small[3] = { 'a', 'b', 'c' };
    EXPECT_EQ(clGetPlatformInfo(platform, CL_PLATFORM_VENDOR, sizeof(small), small, nullptr),
              CL_INVALID_VALUE);
    EXPECT_EQ(memcmp(small, "abc", 3), 0) << "nothing copied";

    cl_device_id device = the_device();
    EXPECT_EQ(clGetPlatformInfo(reinterpret_cast<cl_platform_id>(device), CL_PLATFORM_NAME, 0,
                                nullptr, &size),
              CL_INVALID_PLATFORM);
}

TEST(opencl_platform, platform_extensions_are_the_devices_and_include_the_icd)
{
    std::string ext = platform_string(the_platform(), CL_PLATFORM_EXTENSIONS);
    EXPECT_NE(ext.find("cl_khr_icd"), std::string::npos);
    EXPECT_EQ(ext.rfind("cl_khr_global_int32_base_atomics", 0), 0u);
    EXPECT_EQ(ext.find("cl_khr_fp64"), std::string::npos);

    cl_device_id device = the_device();
    size_t size = 0;
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_EXTENSIONS, 0, nullptr, &size), CL_SUCCESS);
    std::string dev(size, '?');
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_EXTENSIONS, size, &dev[0], nullptr), CL_SUCCESS);
    dev.pop_back();
    EXPECT_EQ(ext, dev);
}

TEST(opencl_platform, extension_strings)
{
    EXPECT_EQ(zcl_extension_string_length(0), 1u);
    char buffer[1024];
    memset(buffer, '#', sizeof(buffer));
    zcl_extension_string_write(0, buffer, sizeof(buffer));
    EXPECT_EQ(buffer[0], '\0');

    struct ext_case { uint32_t mask; const char *text; };
    const ext_case cases[] = {
        { 1u << 10, "cl_khr_icd" },
        { (1u << 0) | (1u << 29),
          "cl_khr_global_int32_base_atomics cl_qxr_integer_dot_product_accumulate_int16" },
    };
    for (const ext_case &c : cases) {
        EXPECT_EQ(zcl_extension_string_length(c.mask), strlen(c.text) + 1);
        zcl_extension_string_write(c.mask, buffer, zcl_extension_string_length(c.mask));
        EXPECT_STREQ(buffer, c.text);
    }

    /* The GPU's mask: bits 0-5, 7-13, 17-22 and 26, less the extensions
     * whose functions are not built (EGL images, memory import, SVM). */
    uint32_t mask = zcl_device_extension_mask();
    uint32_t withheld = (zcl_egl_images_built ? 0 : 1u << 11) | (zcl_memory_import_built ? 0 : 1u << 22) |
                        (zcl_qxr_svm_built ? 0 : 1u << 26);
    EXPECT_EQ(mask, 0x47E3FBFu & ~withheld);
    std::string expected;
    for (uint32_t bit : { 0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 17, 18, 19, 20, 21, 22, 26 })
        if (!(withheld & (1u << bit)))
            expected += std::string(zcl_extension_name(bit)) + " ";
    expected.pop_back();
    zcl_extension_string_write(mask, buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_EQ(zcl_extension_string_length(mask), expected.size() + 1);

    /* Every name of the full mask, once, in bit order. */
    size_t all = zcl_extension_string_length(ZCL_EXTENSION_MASK_ALL);
    ASSERT_LT(all, sizeof(buffer));
    zcl_extension_string_write(ZCL_EXTENSION_MASK_ALL, buffer, all);
    EXPECT_EQ(strlen(buffer) + 1, all);
    EXPECT_EQ(zcl_extension_name(30), nullptr);
    EXPECT_STREQ(zcl_extension_name(14), "cl_khr_subgroups");

    /* A short buffer holds whole names only. */
    memset(buffer, '#', sizeof(buffer));
    zcl_extension_string_write(mask, buffer, 40);
    EXPECT_STREQ(buffer, "cl_khr_global_int32_base_atomics");
    EXPECT_EQ(buffer[40], '#');
}

TEST(opencl_platform, device_ids_by_type)
{
    cl_platform_id platform = the_platform();
    struct type_case { cl_device_type type; cl_int result; cl_uint count; };
    const type_case cases[] = {
        { CL_DEVICE_TYPE_GPU, CL_SUCCESS, 1 },
        { CL_DEVICE_TYPE_DEFAULT, CL_SUCCESS, 1 },
        { CL_DEVICE_TYPE_ALL, CL_SUCCESS, 1 },
        { CL_DEVICE_TYPE_DEFAULT | CL_DEVICE_TYPE_CPU, CL_SUCCESS, 1 },
        { CL_DEVICE_TYPE_CPU, CL_DEVICE_NOT_FOUND, 0 },
        { CL_DEVICE_TYPE_ACCELERATOR, CL_DEVICE_NOT_FOUND, 0 },
        { CL_DEVICE_TYPE_CUSTOM, CL_DEVICE_NOT_FOUND, 0 },
        { 0x20, CL_INVALID_DEVICE_TYPE, 99 },
        { 0, CL_INVALID_DEVICE_TYPE, 99 },
    };
    for (const type_case &c : cases) {
        cl_uint n = 99;
        cl_device_id device = nullptr;
        EXPECT_EQ(clGetDeviceIDs(platform, c.type, 1, &device, &n), c.result) << c.type;
        EXPECT_EQ(n, c.count) << c.type;
        EXPECT_EQ(device != nullptr, c.count == 1) << c.type;
    }
    cl_device_id a = nullptr, b = nullptr;
    EXPECT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_ALL, 1, &a, nullptr), CL_SUCCESS);
    EXPECT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &b, nullptr), CL_SUCCESS);
    EXPECT_EQ(a, b) << "the null platform is the one platform";

    cl_uint n = 0;
    EXPECT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, &a, &n), CL_INVALID_VALUE);
    EXPECT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clGetDeviceIDs(reinterpret_cast<cl_platform_id>(a), CL_DEVICE_TYPE_ALL, 1, &b, nullptr),
              CL_INVALID_PLATFORM);
    /* The platform is checked before the type, the type before the list. */
    EXPECT_EQ(clGetDeviceIDs(reinterpret_cast<cl_platform_id>(a), 0x20, 0, nullptr, nullptr),
              CL_INVALID_PLATFORM);
    EXPECT_EQ(clGetDeviceIDs(platform, 0x20, 0, nullptr, nullptr), CL_INVALID_DEVICE_TYPE);
}

TEST(opencl_platform, sub_devices_and_device_references)
{
    cl_device_id device = the_device();
    const cl_device_partition_property props[] = { CL_DEVICE_PARTITION_EQUALLY, 1, 0 };
    cl_device_id out[4];
    cl_uint n = 0;
    EXPECT_EQ(clCreateSubDevices(device, props, 4, out, &n), CL_INVALID_VALUE);
    EXPECT_EQ(clCreateSubDevices(nullptr, props, 4, out, &n), CL_INVALID_DEVICE);
    EXPECT_EQ(clCreateSubDevices(reinterpret_cast<cl_device_id>(the_platform()), props, 4, out, &n),
              CL_INVALID_DEVICE);

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(clRetainDevice(device), CL_SUCCESS);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(clReleaseDevice(device), CL_SUCCESS) << "root devices are not counted";
    cl_uint count = 0;
    EXPECT_EQ(clGetDeviceInfo(device, CL_DEVICE_REFERENCE_COUNT, sizeof(count), &count, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(clRetainDevice(nullptr), CL_INVALID_DEVICE);
    EXPECT_EQ(clReleaseDevice(nullptr), CL_INVALID_DEVICE);
    EXPECT_EQ(clReleaseDevice(reinterpret_cast<cl_device_id>(the_platform())), CL_INVALID_DEVICE);
}

TEST(opencl_platform, device_references_through_the_platform)
{
    zcl_platform *platform = zcl_platform_get();
    ASSERT_NE(platform, nullptr);
    zcl_device *device = zcl_platform_retain_device(platform);
    ASSERT_EQ(device, platform->device);
    EXPECT_EQ(device->obj.count, 2u);
    /* The platform's teardown drops its own reference; the queue-style
     * holder keeps the device alive until it lets go. */
    zcl_platform_destroy(platform);
    EXPECT_EQ(platform->device, nullptr);
    EXPECT_EQ(device->obj.count, 1u);
    zcl_device_release(device);
}

static void *no_memory(size_t size)
{
    ZUNO_UNUSED(size);
    return nullptr;
}

TEST(opencl_platform, a_device_that_cannot_be_made_is_reported_not_handed_out)
{
    zclp_device_alloc = no_memory;
    cl_uint n = 0;
    EXPECT_EQ(clGetPlatformIDs(0, nullptr, &n), CL_SUCCESS) << "counting needs no device";
    EXPECT_EQ(n, 1u);
    cl_platform_id platform = reinterpret_cast<cl_platform_id>(1);
    EXPECT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(platform, nullptr);
    size_t size = 0;
    EXPECT_EQ(clGetPlatformInfo(nullptr, CL_PLATFORM_NAME, 0, nullptr, &size), CL_OUT_OF_HOST_MEMORY);
    cl_device_id device = nullptr;
    EXPECT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), CL_OUT_OF_HOST_MEMORY);

    /* Once memory is back, the device is made. */
    zclp_device_alloc = [](size_t s) { return calloc(1, s); };
    EXPECT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    EXPECT_NE(platform, nullptr);
    EXPECT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), CL_SUCCESS);
}
