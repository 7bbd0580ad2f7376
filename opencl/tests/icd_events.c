/* An ordinary OpenCL application: links the ICD loader (-lOpenCL), never the
 * driver. It makes a context, an in-order and an out-of-order queue, makes a
 * marker on each wait for a user event, completes the user event, waits for
 * the markers and releases everything. */
#define CL_TARGET_OPENCL_VERSION 200
#include <CL/cl.h>
#include <stdio.h>

/* Tests that a marker stays pending until the user event in its wait list completes, on both kinds
   of queue. The handles run from context to queues to events, and main stops early when the
   context or a queue is missing. Other errors go through check, which counts them in failures and
   lets the run go on, so one run can report several. The order matters: markers are enqueued and
   looked at while the user event is still open, then it is completed, and only then does anything
   wait. */
static int failures;

static void check(const char *what, cl_int err)
{
    if (err != CL_SUCCESS) {
        printf("%s: error %d\n", what, err);
        ++failures;
    }
}

static cl_int status_of(cl_event event)
{
    /* 99 is none of the execution states (CL_COMPLETE is 0, CL_QUEUED is 3), so a failed query
       cannot pass for a completed event. */
    cl_int status = 99;
    check("clGetEventInfo", clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status),
                                           &status, NULL));
    return status;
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
    /* Property lists are name and value pairs closed by a 0. */
    cl_context_properties properties[] = { CL_CONTEXT_PLATFORM, (cl_context_properties)platform, 0 };
    cl_context context = clCreateContext(properties, 1, &device, NULL, NULL, &err);
    check("clCreateContext", err);
    if (!context)
        return 1;
    cl_command_queue in_order = clCreateCommandQueueWithProperties(context, device, NULL, &err);
    check("in-order queue", err);
    cl_queue_properties ooo[] = { CL_QUEUE_PROPERTIES, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, 0 };
    cl_command_queue out_of_order = clCreateCommandQueueWithProperties(context, device, ooo, &err);
    check("out-of-order queue", err);
    if (!in_order || !out_of_order)
        return 1;

    cl_event user = clCreateUserEvent(context, &err);
    check("clCreateUserEvent", err);
    cl_event markers[2] = { NULL, NULL };
    check("marker (in order)", clEnqueueMarkerWithWaitList(in_order, 1, &user, &markers[0]));
    check("marker (out of order)", clEnqueueMarkerWithWaitList(out_of_order, 1, &user, &markers[1]));
    /* Flush submits the marker without waiting for it; a clFinish here would block for good, since
       the user event is still open. */
    check("clFlush", clFlush(in_order));
    if (status_of(markers[0]) == CL_COMPLETE || status_of(markers[1]) == CL_COMPLETE) {
        printf("a marker completed before its user event\n");
        ++failures;
    }
    /* A user event's status can be set only once, and this call is what lets both markers finish;
       waiting on them before it would never return. */
    check("clSetUserEventStatus", clSetUserEventStatus(user, CL_COMPLETE));
    check("clWaitForEvents", clWaitForEvents(2, markers));
    if (status_of(markers[0]) != CL_COMPLETE || status_of(markers[1]) != CL_COMPLETE) {
        printf("a marker did not complete\n");
        ++failures;
    }
    check("clFinish", clFinish(out_of_order));

    check("release marker", clReleaseEvent(markers[0]));
    check("release marker", clReleaseEvent(markers[1]));
    check("release user event", clReleaseEvent(user));
    check("release queue", clReleaseCommandQueue(in_order));
    check("release queue", clReleaseCommandQueue(out_of_order));
    check("clReleaseContext", clReleaseContext(context));
    printf("%s\n", failures ? "FAILED" : "events: ok");
    /* Reduced to 0 or 1, because an exit status keeps only its low bits on many systems and a
       count of 256 would read as success. */
    return failures != 0;
}
