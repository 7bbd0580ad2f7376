/* An ordinary OpenCL application: links the ICD loader (-lOpenCL), never the
 * driver. It builds a kernel, gives it a buffer, a scalar, a structure, local
 * memory and a sampler, enqueues an NDRange and waits for it, and reads the
 * kernel's queries back. */
#include "icd_client.h"

#include <stdio.h>
#include <string.h>

/* Passes one kernel argument of each kind, runs the kernel over a range that does not divide
   evenly into work-groups, then runs it once more as a single task. The host struct is copied byte
   for byte into the kernel's by-value argument, so its members must match the struct in the OpenCL
   C source in order and size. The arguments stay set on the kernel, so both runs use them. The
   outcome is judged from return codes, the kernel's queries and the event's final status. */
typedef struct {
    cl_int scale;
    cl_float bias;
} params;

int main(void)
{
    /* The third parameter repeats the host struct: an int at offset 0 and a float at offset 4, 8
       bytes in all. A change to one needs the same change in the other. */
    static const char *source =
        "typedef struct { int scale; float bias; } params;\n"
        "kernel void fill(global float *out, int n, params p, local float *tmp, sampler_t s)\n"
        "{ size_t i = get_global_id(0); tmp[get_local_id(0)] = i; if (i < n) out[i] = p.scale * tmp[0] + p.bias; }\n";
    cl_platform_id platform;
    cl_device_id device;
    cl_int err;
    check("platform", clGetPlatformIDs(1, &platform, NULL));
    check("device", clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 1, &device, NULL));
    cl_context context = clCreateContext(NULL, 1, &device, NULL, NULL, &err);
    check("context", err);
    cl_command_queue queue = clCreateCommandQueue(context, device, 0, &err);
    check("queue", err);
    cl_program program = clCreateProgramWithSource(context, 1, &source, NULL, &err);
    check("program", err);
    /* OpenCL C 2.0: the work-groups need not divide the range. */
    check("build", clBuildProgram(program, 1, &device, "-cl-std=CL2.0", NULL, NULL));
    cl_kernel kernel = clCreateKernel(program, "fill", &err);
    check("kernel", err);

    cl_uint args = 0;
    check("arguments", clGetKernelInfo(kernel, CL_KERNEL_NUM_ARGS, sizeof(args), &args, NULL));
    expect("five arguments", args == 5);
    size_t group = 0;
    check("work-group size",
          clGetKernelWorkGroupInfo(kernel, device, CL_KERNEL_WORK_GROUP_SIZE, sizeof(group), &group, NULL));
    expect("a work-group of some size", group >= 1);

    /* One float for each of the 100 work-items, 400 bytes; n holds the same 100 and bounds the
       kernel's writes. */
    cl_mem out = clCreateBuffer(context, CL_MEM_READ_WRITE, 100 * sizeof(float), NULL, &err);
    check("buffer", err);
    cl_sampler sampler = clCreateSampler(context, CL_FALSE, CL_ADDRESS_CLAMP_TO_EDGE, CL_FILTER_NEAREST, &err);
    check("sampler", err);
    cl_int n = 100;
    params p = { 2, 0.5f };
    /* Memory objects and samplers are passed as the address and size of the handle, not of what it
       refers to. */
    check("buffer argument", clSetKernelArg(kernel, 0, sizeof(out), &out));
    check("scalar argument", clSetKernelArg(kernel, 1, sizeof(n), &n));
    check("structure argument", clSetKernelArg(kernel, 2, sizeof(p), &p));
    /* A local argument has a size and no data, hence the NULL. The kernel indexes it by local id,
       so it needs a float for each of the 64 items in a full group: 256 bytes. */
    check("local argument", clSetKernelArg(kernel, 3, 64 * sizeof(float), NULL));
    check("sampler argument", clSetKernelArg(kernel, 4, sizeof(sampler), &sampler));
    cl_ulong local_bytes = 0;
    /* Asked after the local argument is set, because its size counts towards the answer. */
    check("local memory", clGetKernelWorkGroupInfo(kernel, device, CL_KERNEL_LOCAL_MEM_SIZE, sizeof(local_bytes),
                                                   &local_bytes, NULL));
    expect("local memory holds the argument", local_bytes >= 64 * sizeof(float));

    /* 100 items in groups of 64 give one full group and one of 36, which is what needs the CL2.0
       build option. */
    size_t global = 100, local = 64;
    cl_event done = NULL;
    check("enqueue", clEnqueueNDRangeKernel(queue, kernel, 1, NULL, &global, &local, 0, NULL, &done));
    check("wait", clWaitForEvents(1, &done));
    /* Starts as 1, which is CL_RUNNING, so an unanswered query does not look like CL_COMPLETE,
       which is 0. */
    cl_int status = 1;
    check("event status",
          clGetEventInfo(done, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, NULL));
    expect("the kernel completed", status == CL_COMPLETE);
    /* A task is a range of one work-item in one group, so only global id 0 runs, with the
       arguments set above. */
    check("task", clEnqueueTask(queue, kernel, 0, NULL, NULL));
    check("finish", clFinish(queue));

    clReleaseEvent(done);
    clReleaseSampler(sampler);
    clReleaseMemObject(out);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
    printf("%s\n", failures ? "FAILED" : "kernel enqueued and completed");
    return failures != 0;
}
