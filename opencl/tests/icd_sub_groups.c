/* An ordinary OpenCL application on a device whose GPU has sub-groups (the
 * simulated GPU under a kq6 product id, ZUNO_SIM_GPU_ID): links the ICD
 * loader, never the driver. It finds cl_khr_subgroups among the device's
 * extensions, runs a kernel of sub-group reductions, broadcasts and votes
 * over whole and partial sub-groups against the same sums in C, and asks
 * the kernel's sub-group counts through the extension's function. */
#include "icd_client.h"

#include <CL/cl_ext.h>
#include <stdio.h>
#include <string.h>

#define LOCAL 12 /* a sub-group of eight and a partial one of four */
#define GROUPS 3
#define N (LOCAL * GROUPS)

int main(void)
{
    static const char *source =
        "#pragma OPENCL EXTENSION cl_khr_subgroups : enable\n"
        "kernel void k(global const int *in, global int *out)\n"
        "{ size_t i = get_global_id(0); int v = in[i];\n"
        "  out[4 * i] = sub_group_reduce_add(v);\n"
        "  out[4 * i + 1] = sub_group_broadcast(v, 2u);\n"
        "  out[4 * i + 2] = sub_group_any(v == 5);\n"
        "  out[4 * i + 3] = sub_group_all(v != 5); }\n";
    cl_platform_id platform;
    cl_device_id device;
    cl_int err;
    check("platform", clGetPlatformIDs(1, &platform, NULL));
    check("device", clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 1, &device, NULL));
    char extensions[4096] = "";
    check("extensions", clGetDeviceInfo(device, CL_DEVICE_EXTENSIONS, sizeof(extensions), extensions, NULL));
    expect("cl_khr_subgroups offered", strstr(extensions, "cl_khr_subgroups") != NULL);
    cl_context context = clCreateContext(NULL, 1, &device, NULL, NULL, &err);
    check("context", err);
    cl_command_queue queue = clCreateCommandQueue(context, device, 0, &err);
    check("queue", err);
    cl_program program = clCreateProgramWithSource(context, 1, &source, NULL, &err);
    check("program", err);
    check("build", clBuildProgram(program, 1, &device, "-cl-std=CL2.0", NULL, NULL));
    cl_kernel kernel = clCreateKernel(program, "k", &err);
    check("kernel", err);

    cl_int in[N], out[4 * N];
    for (int i = 0; i < N; ++i)
        in[i] = (i * 37) % 23 - 11;
    in[3] = 5; /* only the first sub-group of the first work-group has a 5 */
    cl_mem min = clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, sizeof(in), in, &err);
    check("input", err);
    cl_mem mout = clCreateBuffer(context, CL_MEM_WRITE_ONLY, sizeof(out), NULL, &err);
    check("output", err);
    check("input argument", clSetKernelArg(kernel, 0, sizeof(min), &min));
    check("output argument", clSetKernelArg(kernel, 1, sizeof(mout), &mout));
    const size_t global = N, local = LOCAL;
    check("enqueue", clEnqueueNDRangeKernel(queue, kernel, 1, NULL, &global, &local, 0, NULL, NULL));
    check("read", clEnqueueReadBuffer(queue, mout, CL_TRUE, 0, sizeof(out), out, 0, NULL, NULL));
    int wrong = 0;
    for (int i = 0; i < N; ++i) {
        const int first = i / LOCAL * LOCAL + i % LOCAL / 8 * 8;
        const int count = i % LOCAL < 8 ? 8 : LOCAL - 8;
        int sum = 0, five = 0;
        for (int k = 0; k < count; ++k) {
            sum += in[first + k];
            five |= in[first + k] == 5;
        }
        wrong += out[4 * i] != sum || out[4 * i + 1] != in[first + 2] || out[4 * i + 2] != five ||
                 out[4 * i + 3] != !five;
    }
    expect("the sub-groups' sums, broadcasts and votes", wrong == 0);

    typedef cl_int(CL_API_CALL * sub_group_info_fn)(cl_kernel, cl_device_id, cl_kernel_sub_group_info, size_t,
                                                    const void *, size_t, void *, size_t *);
    sub_group_info_fn info =
        (sub_group_info_fn)clGetExtensionFunctionAddressForPlatform(platform, "clGetKernelSubGroupInfoKHR");
    expect("the sub-group query function", info != NULL);
    if (info) {
        size_t count = 0, largest = 0;
        check("sub-group count", info(kernel, device, CL_KERNEL_SUB_GROUP_COUNT_FOR_NDRANGE_KHR, sizeof(local),
                                      &local, sizeof(count), &count, NULL));
        check("largest sub-group", info(kernel, device, CL_KERNEL_MAX_SUB_GROUP_SIZE_FOR_NDRANGE_KHR, sizeof(local),
                                        &local, sizeof(largest), &largest, NULL));
        expect("two sub-groups of up to eight", count == 2 && largest == 8);
    }

    clReleaseMemObject(min);
    clReleaseMemObject(mout);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
    printf("%s\n", failures ? "FAILED" : "ok");
    return failures != 0;
}
