/* An ordinary OpenCL 2.0 application using shared virtual memory through
 * the ICD loader: it builds a linked list over two coarse-grain blocks, fills
 * and copies with the SVM commands chained by events, and lets a kernel
 * walk the list from the head argument to nodes it reaches only through
 * pointers held in memory (named with clSetKernelExecInfo). */
#include "icd_client.h"

#include <stdio.h>
#include <string.h>

/* Shares pointers between host and device: the host links nodes across two blocks, and the kernel
   follows the same addresses and returns a sum to compare with the host's. In between, a fill and
   a copy are checked byte by byte. The memory is coarse-grained, so each host access lies between
   a map and an unmap on the one in-order queue, and the unmap must be queued before the device
   uses the block. Blocks are freed only after the commands that use them. */
typedef struct node {
    cl_int value;
    /* With 8-byte pointers this puts next at offset 8 and makes a node 16 bytes, the same layout
       as the struct in the kernel source. */
    cl_int padding;
    struct node *next;
} node;

/* NODES must be even, as it is split over two blocks, and BYTES a multiple of the 4-byte fill
   pattern. */
enum { NODES = 16, BYTES = 1024 };

int main(void)
{
    static const char *source =
        "typedef struct node { int value; int padding; global struct node *next; } node;\n"
        "kernel void walk(global node *head, global int *out)\n"
        "{ int sum = 0; for (global node *n = head; n; n = n->next) sum += n->value; *out = sum; }\n";
    cl_platform_id platform;
    cl_device_id device;
    cl_int err;
    check("platform", clGetPlatformIDs(1, &platform, NULL));
    check("device", clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 1, &device, NULL));
    cl_device_svm_capabilities caps = 0;
    check("capabilities", clGetDeviceInfo(device, CL_DEVICE_SVM_CAPABILITIES, sizeof(caps), &caps, NULL));
    expect("coarse-grain buffers", (caps & CL_DEVICE_SVM_COARSE_GRAIN_BUFFER) != 0);
    cl_context context = clCreateContext(NULL, 1, &device, NULL, NULL, &err);
    check("context", err);
    cl_command_queue queue = clCreateCommandQueue(context, device, 0, &err);
    check("queue", err);

    /* Nodes in two blocks, linked backwards from the last: the head's
     * block is the argument's, the other one only the kernel's settings
     * name. */
    node *lo = clSVMAlloc(context, CL_MEM_READ_WRITE, NODES / 2 * sizeof(node), 0);
    node *hi = clSVMAlloc(context, CL_MEM_READ_WRITE, NODES / 2 * sizeof(node), 0);
    cl_int *out = clSVMAlloc(context, CL_MEM_READ_WRITE, sizeof(cl_int), 0);
    unsigned char *a = clSVMAlloc(context, CL_MEM_READ_WRITE, BYTES, 0);
    unsigned char *b = clSVMAlloc(context, CL_MEM_READ_WRITE, BYTES, 0);
    expect("five blocks", lo && hi && out && a && b);
    if (!lo || !hi || !out || !a || !b)
        return 1;
    node *nodes[NODES];
    /* Gives one index over both blocks: node 7 is lo[7] and node 8 is hi[0]. */
    for (int i = 0; i < NODES; ++i)
        nodes[i] = i < NODES / 2 ? &lo[i] : &hi[i - NODES / 2];
    check("map lo", clEnqueueSVMMap(queue, CL_TRUE, CL_MAP_WRITE, lo, NODES / 2 * sizeof(node), 0, NULL, NULL));
    check("map hi", clEnqueueSVMMap(queue, CL_TRUE, CL_MAP_WRITE, hi, NODES / 2 * sizeof(node), 0, NULL, NULL));
    cl_int want = 0;
    for (int i = 0; i < NODES; ++i) {
        nodes[i]->value = 3 * i + 1;
        /* Each node points to the one before it, so hi[0] leads to lo[7] and node 0 ends the list.
           The values 1, 4, up to 46 add up to 376. */
        nodes[i]->next = i > 0 ? nodes[i - 1] : NULL;
        want += nodes[i]->value;
    }
    check("unmap lo", clEnqueueSVMUnmap(queue, lo, 0, NULL, NULL));
    check("unmap hi", clEnqueueSVMUnmap(queue, hi, 0, NULL, NULL));

    /* Fill, then copy half over the other block, chained by events. */
    cl_event filled, copied;
    const cl_uint pattern = 0x01020304u;
    const unsigned char zero = 0;
    check("fill a", clEnqueueSVMMemFill(queue, a, &pattern, sizeof(pattern), BYTES, 0, NULL, &filled));
    check("fill b", clEnqueueSVMMemFill(queue, b, &zero, 1, BYTES, 0, NULL, NULL));
    /* The event makes the copy wait for the fill of a. The fill of b has no event and comes first
       only by queue order; if it ran later it would wipe the copied half. */
    check("copy", clEnqueueSVMMemcpy(queue, CL_FALSE, b + 512, a, 512, 1, &filled, &copied));
    check("wait", clWaitForEvents(1, &copied));
    check("map b", clEnqueueSVMMap(queue, CL_TRUE, CL_MAP_READ, b, BYTES, 0, NULL, NULL));
    int bytes_ok = 1;
    for (int i = 0; i < BYTES; ++i)
        bytes_ok &= b[i] == (i < 512 ? 0 : ((const unsigned char *)&pattern)[i % 4]);
    expect("filled and copied bytes", bytes_ok);
    check("unmap b", clEnqueueSVMUnmap(queue, b, 0, NULL, NULL));

    cl_program program = clCreateProgramWithSource(context, 1, &source, NULL, &err);
    check("program", err);
    check("build", clBuildProgram(program, 1, &device, "-cl-std=CL2.0", NULL, NULL));
    cl_kernel kernel = clCreateKernel(program, "walk", &err);
    check("kernel", err);
    /* The head is the last node, hi[7], and the walk goes down to node 0. */
    check("head argument", clSetKernelArgSVMPointer(kernel, 0, nodes[NODES - 1]));
    check("out argument", clSetKernelArgSVMPointer(kernel, 1, out));
    void *reached[NODES];
    for (int i = 0; i < NODES; ++i)
        reached[i] = nodes[i];
    /* The size is that of the whole pointer array in bytes, not the number of pointers. */
    check("exec info", clSetKernelExecInfo(kernel, CL_KERNEL_EXEC_INFO_SVM_PTRS, sizeof(reached), reached));
    size_t one = 1;
    check("enqueue", clEnqueueNDRangeKernel(queue, kernel, 1, NULL, &one, &one, 0, NULL, NULL));
    /* A blocking map on the in-order queue returns only after the kernel has finished, so no other
       wait is needed before reading the sum. */
    check("map out", clEnqueueSVMMap(queue, CL_TRUE, CL_MAP_READ, out, sizeof(cl_int), 0, NULL, NULL));
    if (*out != want)
        printf("list sum %d, expected %d\n", *out, want);
    expect("the kernel walked the list", *out == want);
    check("unmap out", clEnqueueSVMUnmap(queue, out, 0, NULL, NULL));

    void *blocks[4] = { lo, hi, out, a };
    /* With no callback given, the runtime frees the four blocks itself when the command runs. */
    check("free command", clEnqueueSVMFree(queue, 4, blocks, NULL, NULL, 0, NULL, NULL));
    /* clSVMFree does not wait for queued commands, so the queue is drained before b, whose unmap
       was only enqueued, is freed. */
    check("finish", clFinish(queue));
    clSVMFree(context, b);
    clReleaseEvent(filled);
    clReleaseEvent(copied);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
    printf("%s\n", failures ? "FAILED" : "shared virtual memory moved and walked");
    return failures != 0;
}
