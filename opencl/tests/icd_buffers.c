/* An ordinary OpenCL application: links the ICD loader (-lOpenCL), never the
 * driver. It creates a buffer with each host-pointer mode and a sub-buffer,
 * reads their memory-object answers, and releases them, checking that the
 * destructor callback runs at the last release; then it writes, copies,
 * fills, maps and reads back buffers, checking every byte. */
#include "icd_client.h"

#include <stdio.h>
#include <string.h>

/* Holds a sum of weights, not a count: each registration passes its own weight, 10 for the
   sub-buffer and 1 for a whole buffer, so the change across a release tells which object went. */
static int destroyed;
static void CL_CALLBACK on_destroy(cl_mem mem, void *user_data)
{
    (void)mem;
    /* The pointer carries a small integer and is never dereferenced. Going through size_t first
       keeps the cast between types of pointer width before it is narrowed to int. */
    destroyed += (int)(size_t)user_data;
}

/* Keeps `in` as a host-side model of what b should hold: each change made to b on the device is
   repeated in `in`, and reads are compared with it. */
static void transfers(cl_context context, cl_device_id device)
{
    enum { N = 8192 };
    static unsigned char in[N], out[N];
    cl_int err;
    cl_command_queue queue = clCreateCommandQueueWithProperties(context, device, NULL, &err);
    check("clCreateCommandQueueWithProperties", err);
    cl_mem a = clCreateBuffer(context, 0, N, NULL, &err);
    check("clCreateBuffer", err);
    cl_mem b = clCreateBuffer(context, 0, N, NULL, &err);
    check("clCreateBuffer", err);
    /* The failed creation has already been counted by check, so main still returns 1 after this
       early exit. */
    if (!queue || !a || !b)
        return;
    /* i * 7 alone repeats every 256 bytes. Adding i >> 8 shifts each block by one, so byte 0 is 0
       and byte 256 is 1 (1793 modulo 256), and data landing a whole block away is noticed. */
    for (int i = 0; i < N; ++i)
        in[i] = (unsigned char)(i * 7 + (i >> 8));
    cl_event written = NULL, copied = NULL;
    /* The write does not block, so `in` must stay unchanged until the blocking read below has
       returned. */
    check("clEnqueueWriteBuffer", clEnqueueWriteBuffer(queue, a, CL_FALSE, 0, N, in, 0, NULL, &written));
    check("clEnqueueCopyBuffer", clEnqueueCopyBuffer(queue, a, b, 0, 0, N, 1, &written, &copied));
    const cl_uint word = 0xA5C3E1F0u;
    /* Covers bytes 64 to 191 with 32 copies of the word. Offset and size must both be multiples of
       the 4-byte pattern. Waiting on the copy keeps the fill from being overwritten by it. */
    check("clEnqueueFillBuffer", clEnqueueFillBuffer(queue, b, &word, sizeof(word), 64, 128, 1, &copied, NULL));
    /* Needs no wait list: the queue was created without properties, so it runs in order and this
       read follows the fill. */
    check("clEnqueueReadBuffer", clEnqueueReadBuffer(queue, b, CL_TRUE, 0, N, out, 0, NULL, NULL));
    /* Repeats the fill in the model, 32 words from byte 64. This is safe for the pending write
       only because the blocking read has finished. */
    for (int i = 0; i < 128 / 4; ++i)
        memcpy(in + 64 + i * 4, &word, 4);
    expect("read back byte for byte", memcmp(in, out, N) == 0);
    /* The returned pointer stands for byte 4096 of b, not for its start, hence the comparison with
       in + 4096. */
    unsigned char *mapped = clEnqueueMapBuffer(queue, b, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, 4096, 256, 0,
                                               NULL, NULL, &err);
    check("clEnqueueMapBuffer", err);
    if (mapped) {
        expect("mapped bytes", memcmp(mapped, in + 4096, 256) == 0);
        memset(mapped, 0x77, 256);
        memset(in + 4096, 0x77, 256);
        check("clEnqueueUnmapMemObject", clEnqueueUnmapMemObject(queue, b, mapped, 0, NULL, NULL));
    }
    /* A 16 x 4 block of b, rows 64 bytes apart, read tightly. */
    size_t origin[3] = { 8, 64, 0 }, zero[3] = { 0, 0, 0 }, region[3] = { 16, 4, 1 };
    unsigned char block[64];
    /* The block starts at 64 * 64 + 8 = 4104 and its last row ends at byte 4311, inside the range
       just written through the mapping, so this also proves that the unmap delivered the 0x77
       bytes. A host row pitch of 0 means the region's width, 16, which makes the four rows fill
       `block` exactly. */
    check("clEnqueueReadBufferRect", clEnqueueReadBufferRect(queue, b, CL_TRUE, origin, zero, region, 64, 0, 0, 0,
                                                             block, 0, NULL, NULL));
    for (int y = 0; y < 4; ++y)
        expect("rectangle row", memcmp(block + y * 16, in + (64 + y) * 64 + 8, 16) == 0);
    check("clReleaseEvent", clReleaseEvent(written));
    check("clReleaseEvent", clReleaseEvent(copied));
    check("clReleaseMemObject", clReleaseMemObject(a));
    check("clReleaseMemObject", clReleaseMemObject(b));
    check("clReleaseCommandQueue", clReleaseCommandQueue(queue));
}

int main(void)
{
    cl_platform_id platform = NULL;
    cl_device_id device = NULL;
    cl_int err = clGetPlatformIDs(1, &platform, NULL);
    if (err != CL_SUCCESS || clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 1, &device, NULL) != CL_SUCCESS) {
        printf("no platform or device\n");
        return 1;
    }
    cl_context context = clCreateContext(NULL, 1, &device, NULL, NULL, &err);
    check("clCreateContext", err);
    if (!context)
        return 1;

    /* Static, because a buffer made with CL_MEM_USE_HOST_PTR needs this memory for as long as it
       lives. */
    static unsigned char host[4096];
    /* CL_MEM_USE_HOST_PTR appears only alone: OpenCL forbids combining it with either of the other
       two flags. */
    const cl_mem_flags modes[] = { 0, CL_MEM_ALLOC_HOST_PTR, CL_MEM_COPY_HOST_PTR, CL_MEM_USE_HOST_PTR,
                                   CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR };
    for (unsigned i = 0; i < sizeof(modes) / sizeof(modes[0]); ++i) {
        /* OpenCL demands a host pointer exactly when one of these two flags is set, and refuses
           one otherwise. */
        int with_ptr = (modes[i] & (CL_MEM_COPY_HOST_PTR | CL_MEM_USE_HOST_PTR)) != 0;
        cl_mem mem = clCreateBuffer(context, modes[i], sizeof(host), with_ptr ? host : NULL, &err);
        check("clCreateBuffer", err);
        if (!mem)
            continue;
        cl_mem_flags flags = 0;
        size_t size = 0;
        void *ptr = NULL;
        cl_context owner = NULL;
        check("CL_MEM_FLAGS", clGetMemObjectInfo(mem, CL_MEM_FLAGS, sizeof(flags), &flags, NULL));
        check("CL_MEM_SIZE", clGetMemObjectInfo(mem, CL_MEM_SIZE, sizeof(size), &size, NULL));
        check("CL_MEM_HOST_PTR", clGetMemObjectInfo(mem, CL_MEM_HOST_PTR, sizeof(ptr), &ptr, NULL));
        check("CL_MEM_CONTEXT", clGetMemObjectInfo(mem, CL_MEM_CONTEXT, sizeof(owner), &owner, NULL));
        /* No mode names an access flag, so the default, CL_MEM_READ_WRITE, must show up in the
           answer. */
        expect("flags", flags == (modes[i] | CL_MEM_READ_WRITE));
        expect("size", size == sizeof(host));
        /* Only a used pointer is reported; a copied one may be gone. */
        expect("host pointer", ptr == ((modes[i] & CL_MEM_USE_HOST_PTR) ? (void *)host : NULL));
        expect("context", owner == context);

        /* Only this mode gives the parent a host pointer to report, so only here can the
           sub-buffer's be checked as the parent's plus the origin, host + 1024. */
        if (modes[i] == CL_MEM_USE_HOST_PTR) {
            cl_buffer_region region = { 1024, 512 };
            cl_mem sub = clCreateSubBuffer(mem, CL_MEM_READ_ONLY, CL_BUFFER_CREATE_TYPE_REGION, &region, &err);
            check("clCreateSubBuffer", err);
            if (sub) {
                size_t offset = 0;
                cl_mem parent = NULL;
                check("CL_MEM_OFFSET", clGetMemObjectInfo(sub, CL_MEM_OFFSET, sizeof(offset), &offset, NULL));
                check("CL_MEM_ASSOCIATED_MEMOBJECT",
                      clGetMemObjectInfo(sub, CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(parent), &parent, NULL));
                check("CL_MEM_HOST_PTR", clGetMemObjectInfo(sub, CL_MEM_HOST_PTR, sizeof(ptr), &ptr, NULL));
                expect("offset", offset == 1024);
                expect("parent", parent == mem);
                expect("sub-buffer host pointer", ptr == (void *)(host + 1024));
                check("clSetMemObjectDestructorCallback",
                      clSetMemObjectDestructorCallback(sub, on_destroy, (void *)10));
                int before = destroyed;
                check("clReleaseMemObject", clReleaseMemObject(sub));
                expect("sub-buffer destroyed", destroyed == before + 10);
            }
        }
        /* The retain raises the count to 2, so the first release must not run the callback. If it
           did, `before` would already include it and the last difference would be 0 instead of 1.
           The sub-buffer has to be gone by now, as a live one keeps its parent from being deleted. */
        check("clSetMemObjectDestructorCallback", clSetMemObjectDestructorCallback(mem, on_destroy, (void *)1));
        check("clRetainMemObject", clRetainMemObject(mem));
        check("clReleaseMemObject", clReleaseMemObject(mem));
        int before = destroyed;
        check("clReleaseMemObject", clReleaseMemObject(mem));
        expect("destroyed at the last release", destroyed == before + 1);
    }
    /* Asks for a host pointer mode without giving a pointer. Creation must fail, so only the error
       code is looked at. */
    clCreateBuffer(context, CL_MEM_USE_HOST_PTR, sizeof(host), NULL, &err);
    expect("CL_INVALID_HOST_PTR", err == CL_INVALID_HOST_PTR);
    transfers(context, device);
    check("clReleaseContext", clReleaseContext(context));
    if (failures)
        return 1;
    printf("buffers: ok\n");
    return 0;
}
