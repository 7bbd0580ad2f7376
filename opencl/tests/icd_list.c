/* An ordinary OpenCL application: links the ICD loader (-lOpenCL), never the
 * driver, and lists every platform and device the loader finds. */
#define CL_TARGET_OPENCL_VERSION 200
#include <CL/cl.h>
#include <stdio.h>
#include <stdlib.h>

/* Walks from platforms to their devices and prints a few strings for each. The two print helpers
   fetch a string into a fixed buffer and print either the text or the error code, so a failing
   query costs one line and not the rest of the listing. main exits with 1 only when there is no
   platform or the platform list cannot be obtained. */
static void print_platform_string(cl_platform_id platform, cl_platform_info name, const char *label)
{
    char text[1024];
    cl_int err = clGetPlatformInfo(platform, name, sizeof(text), text, NULL);
    if (err == CL_SUCCESS)
        printf("  %s: %s\n", label, text);
    else
        printf("  %s: error %d\n", label, err);
}

static void print_device_string(cl_device_id device, cl_device_info name, const char *label)
{
    /* A string that does not fit with its terminator makes the query fail, and the error is
       printed in place of the text. */
    char text[4096];
    cl_int err = clGetDeviceInfo(device, name, sizeof(text), text, NULL);
    if (err == CL_SUCCESS)
        printf("    %s: %s\n", label, text);
    else
        printf("    %s: error %d\n", label, err);
}

int main(void)
{
    cl_uint count = 0;
    /* The first call asks only for the count, and the second fills an array of that size. */
    cl_int err = clGetPlatformIDs(0, NULL, &count);
    if (err != CL_SUCCESS || count == 0) {
        printf("no platform (error %d)\n", err);
        return 1;
    }
    cl_platform_id *platforms = calloc(count, sizeof(*platforms));
    if (!platforms || clGetPlatformIDs(count, platforms, NULL) != CL_SUCCESS)
        return 1;
    printf("platforms: %u\n", count);
    for (cl_uint p = 0; p < count; ++p) {
        printf("platform %u\n", p);
        print_platform_string(platforms[p], CL_PLATFORM_NAME, "name");
        print_platform_string(platforms[p], CL_PLATFORM_VENDOR, "vendor");
        print_platform_string(platforms[p], CL_PLATFORM_VERSION, "version");
        cl_uint devices_found = 0;
        cl_device_id devices[8];
        err = clGetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, 8, devices, &devices_found);
        if (err != CL_SUCCESS) {
            printf("  devices: error %d\n", err);
            /* A platform without devices reports an error here too, so the loop moves on to the
               next platform. */
            continue;
        }
        printf("  devices: %u\n", devices_found);
        /* devices_found is the total available, not the number stored. With 10 devices the line
           above prints 10, but only entries 0 to 7 were filled, so the loop stops at 8. */
        for (cl_uint d = 0; d < devices_found && d < 8; ++d) {
            /* Starts as 0 so that a failed query leaves the device without the GPU label. */
            cl_device_type type = 0;
            clGetDeviceInfo(devices[d], CL_DEVICE_TYPE, sizeof(type), &type, NULL);
            printf("  device %u%s\n", d, type == CL_DEVICE_TYPE_GPU ? " (GPU)" : "");
            print_device_string(devices[d], CL_DEVICE_NAME, "name");
            print_device_string(devices[d], CL_DEVICE_VENDOR, "vendor");
            print_device_string(devices[d], CL_DEVICE_VERSION, "version");
            print_device_string(devices[d], CL_DRIVER_VERSION, "driver");
        }
    }
    free(platforms);
    return 0;
}
