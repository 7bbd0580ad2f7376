/* A program linked -lEGL -lvulkan -lOpenCL, in that order, as an application
 * that uses all three APIs is: its vk* and cl* calls must reach the Vulkan
 * and OpenCL loaders (which then find the driver, and every other driver,
 * through their manifests), never the driver library that came first on the
 * link line; its EGL and GBM calls reach the driver. */
#define _GNU_SOURCE
#define CL_TARGET_OPENCL_VERSION 200
#include <CL/cl.h>
#include <EGL/egl.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

struct gbm_device;
struct gbm_device *gbm_create_device(int fd);

struct binding {
    const char *name;
    void *address;
    const char *library; /* part of the file name it must come from */
};

#define BIND(name, library) { #name, (void *)&name, library }

int main(void)
{
    const struct binding bindings[] = {
        BIND(eglGetDisplay, "libzuno"),
        BIND(eglGetProcAddress, "libzuno"),
        BIND(gbm_create_device, "libzuno"),
        BIND(vkGetInstanceProcAddr, "libvulkan"),
        BIND(vkGetDeviceProcAddr, "libvulkan"),
        BIND(vkEnumerateInstanceExtensionProperties, "libvulkan"),
        BIND(vkCreateInstance, "libvulkan"),
        BIND(vkEnumeratePhysicalDevices, "libvulkan"),
        BIND(vkCreateDevice, "libvulkan"),
        BIND(vkQueueSubmit, "libvulkan"),
        BIND(vkCmdCopyBuffer, "libvulkan"),
        BIND(clGetPlatformIDs, "libOpenCL"),
        BIND(clGetPlatformInfo, "libOpenCL"),
        BIND(clGetDeviceIDs, "libOpenCL"),
        BIND(clCreateContext, "libOpenCL"),
        BIND(clCreateBuffer, "libOpenCL"),
        BIND(clEnqueueNDRangeKernel, "libOpenCL"),
        BIND(clGetExtensionFunctionAddressForPlatform, "libOpenCL"),
    };
    int failed = 0;
    for (size_t i = 0; i < sizeof(bindings) / sizeof(bindings[0]); ++i) {
        const struct binding *b = &bindings[i];
        Dl_info info;
        const char *file = dladdr(b->address, &info) && info.dli_fname ? info.dli_fname : "?";
        const char *base = strrchr(file, '/') ? strrchr(file, '/') + 1 : file;
        int ok = strstr(base, b->library) == base;
        printf("%-42s %s%s\n", b->name, file, ok ? "" : "  <- wrong library");
        failed |= !ok;
    }
    return failed;
}
