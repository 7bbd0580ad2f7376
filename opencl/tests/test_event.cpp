/* Events and command queues: user events and their callbacks, waiting and
 * finishing after failures, profiling, the queue property checks, and each
 * common context's own executors. */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"

// Drives OpenCL events and queues through the public calls and, where those cannot stage a case,
// through the internal records and the queue-operations table beneath them. The fixture gives each
// of its tests one GPU device, a context and a queue with no properties, so it runs in order and
// does not profile. Helpers such as `enqueue_host` build an internal event by hand and return it
// as a public handle, which the tests then wait on, query and release like others. The
// `opencl_executors` tests use no fixture and make their own contexts; they share the process-wide
// `notices` list, fail-step variable and queue-operations object.
class opencl_events : public ::testing::Test {
protected:
    // A fatal assertion here skips the test body, but gtest still runs `TearDown`, which then sees
    // whatever handles were made so far and null for the rest.
    void SetUp() override
    {
        ASSERT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
        cl_int err;
        context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
        ASSERT_NE(context, nullptr);
        queue = clCreateCommandQueue(context, device, 0, &err);
        ASSERT_NE(queue, nullptr);
    }
    void TearDown() override
    {
        // The queue goes before the context it was made on. Checking both results also shows that
        // the test left the shared handles with the references it found.
        EXPECT_EQ(clReleaseCommandQueue(queue), CL_SUCCESS);
        EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
    }
    cl_int status_of(cl_event event)
    {
        // 99 lies outside the execution states, which run from 0 (complete) to 3 (queued), and is
        // not a negative error, so a query that wrote nothing cannot pass for a real status.
        cl_int status = 99;
        EXPECT_EQ(clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr),
                  CL_SUCCESS);
        return status;
    }
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
};

TEST_F(opencl_events, user_event_status_rules)
{
    cl_int err;
    cl_event user = clCreateUserEvent(context, &err);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(status_of(user), CL_SUBMITTED);
    cl_command_type type = 0;
    EXPECT_EQ(clGetEventInfo(user, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
    EXPECT_EQ(type, (cl_command_type)CL_COMMAND_USER);
    // Starts as a real queue, so reading null back proves that the query wrote the answer.
    cl_command_queue none = queue;
    EXPECT_EQ(clGetEventInfo(user, CL_EVENT_COMMAND_QUEUE, sizeof(none), &none, nullptr), CL_SUCCESS);
    EXPECT_EQ(none, nullptr);
    // Only completion or a negative error may be set. The refused value does not use up the one
    // change a user event allows: the next call still succeeds, and the one after it is refused.
    EXPECT_EQ(clSetUserEventStatus(user, CL_RUNNING), CL_INVALID_VALUE);
    EXPECT_EQ(clSetUserEventStatus(user, CL_COMPLETE), CL_SUCCESS);
    EXPECT_EQ(status_of(user), CL_COMPLETE);
    EXPECT_EQ(clSetUserEventStatus(user, CL_COMPLETE), CL_INVALID_OPERATION);
    cl_ulong t;
    EXPECT_EQ(clGetEventProfilingInfo(user, CL_PROFILING_COMMAND_QUEUED, sizeof(t), &t, nullptr),
              CL_PROFILING_INFO_NOT_AVAILABLE);

    cl_event marker = nullptr;
    ASSERT_EQ(clEnqueueMarkerWithWaitList(queue, 0, nullptr, &marker), CL_SUCCESS);
    EXPECT_EQ(clSetUserEventStatus(marker, CL_COMPLETE), CL_INVALID_EVENT) << "not a user event";
    EXPECT_EQ(clWaitForEvents(1, &marker), CL_SUCCESS);
    // The marker has been waited for, so the stamps are not missing because it is still pending;
    // they are missing because the queue was created without the profiling property.
    EXPECT_EQ(clGetEventProfilingInfo(marker, CL_PROFILING_COMMAND_END, sizeof(t), &t, nullptr),
              CL_PROFILING_INFO_NOT_AVAILABLE) << "the queue does not profile";
    EXPECT_EQ(clReleaseEvent(marker), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(user), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(nullptr), CL_INVALID_EVENT);
}

// One log per registration, passed as user data. It must outlive the callback, and `event` must be
// set before registering, because the callback can run inside the registration call. The other two
// are atomic because the callback can run on the back-end thread while the test reads them.
struct callback_log {
    std::atomic<int> calls{ 0 };
    std::atomic<cl_int> status{ 99 };
    cl_event event = nullptr;
};
static void CL_CALLBACK on_event(cl_event event, cl_int status, void *user_data)
{
    callback_log *log = static_cast<callback_log *>(user_data);
    EXPECT_EQ(event, log->event);
    // Stored before the count goes up, so a reader that sees the new count also sees the status
    // belonging to it.
    log->status = status;
    log->calls++;
}

TEST_F(opencl_events, callbacks_run_on_completion_and_on_failure)
{
    cl_int err;
    // One success and one failure: a completion callback has to run for both, and receives the
    // negative value itself in the second case.
    const cl_int endings[] = { CL_COMPLETE, -42 };
    for (cl_int ending : endings) {
        cl_event user = clCreateUserEvent(context, &err);
        ASSERT_NE(user, nullptr);
        callback_log submitted, done;
        submitted.event = done.event = user;
        // 3 is the queued state, for which no callback can be registered. Both refused calls pass
        // `done`, so the later count of exactly 1 also shows that the first of them left no
        // registration behind.
        EXPECT_EQ(clSetEventCallback(user, 3, on_event, &done), CL_INVALID_VALUE);
        EXPECT_EQ(clSetEventCallback(user, CL_COMPLETE, nullptr, &done), CL_INVALID_VALUE);
        /* Already reached: runs before the call returns. */
        EXPECT_EQ(clSetEventCallback(user, CL_SUBMITTED, on_event, &submitted), CL_SUCCESS);
        EXPECT_EQ(submitted.calls, 1);
        EXPECT_EQ(submitted.status, CL_SUBMITTED);
        EXPECT_EQ(clSetEventCallback(user, CL_COMPLETE, on_event, &done), CL_SUCCESS);
        // The event is still only submitted, so a callback for completion has to wait.
        EXPECT_EQ(done.calls, 0);
        EXPECT_EQ(clSetUserEventStatus(user, ending), CL_SUCCESS);
        /* Completion is applied on the back-end thread before the call
         * returns; its callbacks run there. */
        EXPECT_EQ(clWaitForEvents(1, &user), ending == CL_COMPLETE ? CL_SUCCESS
                                                                    : CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST);
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.status, ending);
        /* Registered after completion: at once, with the final status. */
        callback_log late;
        late.event = user;
        EXPECT_EQ(clSetEventCallback(user, CL_COMPLETE, on_event, &late), CL_SUCCESS);
        EXPECT_EQ(late.calls, 1);
        EXPECT_EQ(late.status, ending);
        EXPECT_EQ(clReleaseEvent(user), CL_SUCCESS);
    }
}

TEST_F(opencl_events, finish_and_wait_after_a_failed_dependency)
{
    cl_int err;
    cl_event user = clCreateUserEvent(context, &err);
    ASSERT_NE(user, nullptr);
    cl_event marker = nullptr, barrier = nullptr;
    // The marker depends on the user event by its wait list. The barrier has no list and so waits
    // for what was queued before it, which holds it behind the marker.
    ASSERT_EQ(clEnqueueMarkerWithWaitList(queue, 1, &user, &marker), CL_SUCCESS);
    ASSERT_EQ(clEnqueueBarrierWithWaitList(queue, 0, nullptr, &barrier), CL_SUCCESS);
    EXPECT_EQ(clFlush(queue), CL_SUCCESS);
    // The flush hands the commands on but cannot finish them: the marker may be queued, submitted
    // or running (3, 2 or 1), but not complete (0).
    EXPECT_GT(status_of(marker), CL_COMPLETE) << "waits for the user event";
    EXPECT_EQ(clSetUserEventStatus(user, -7), CL_SUCCESS);
    EXPECT_EQ(clFinish(queue), CL_SUCCESS) << "a failed user event is reported by the events alone";
    // Only the sign is checked: the marker has to fail with its dependency, but need not carry the
    // same -7.
    EXPECT_LT(status_of(marker), 0);
    cl_event both[] = { marker, user };
    EXPECT_EQ(clWaitForEvents(2, both), CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST);
    /* The queue still takes work. */
    cl_event after = nullptr;
    ASSERT_EQ(clEnqueueMarkerWithWaitList(queue, 0, nullptr, &after), CL_SUCCESS);
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    // After the finish the marker must have ended, either complete (0) or with a negative status.
    // Both are accepted, so the test does not settle whether the earlier failure reaches later
    // commands.
    EXPECT_LE(status_of(after), CL_COMPLETE);
    for (cl_event e : { user, marker, barrier, after })
        EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
}

TEST_F(opencl_events, wait_lists_of_two_contexts_are_refused)
{
    cl_int err;
    cl_context other = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    ASSERT_NE(other, nullptr);
    cl_event a = clCreateUserEvent(context, &err);
    cl_event b = clCreateUserEvent(other, &err);
    // Neither event is ever completed, so the call below has to refuse the mixed contexts before
    // it starts to wait, or the test would hang.
    cl_event both[] = { a, b };
    EXPECT_EQ(clWaitForEvents(2, both), CL_INVALID_CONTEXT);
    // A count of zero is an error even with a valid array.
    EXPECT_EQ(clWaitForEvents(0, both), CL_INVALID_VALUE);
    // `queue` belongs to `context` and `b` to the other one, so a single event is enough for a
    // mismatch here.
    EXPECT_EQ(clEnqueueMarkerWithWaitList(queue, 1, &b, nullptr), CL_INVALID_CONTEXT);
    EXPECT_EQ(clReleaseEvent(a), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(b), CL_SUCCESS);
    EXPECT_EQ(clReleaseContext(other), CL_SUCCESS);
}

/* A released queue is a dead handle: every entry point refuses it and
 * touches nothing, as for released events, memory objects and contexts. */
TEST_F(opencl_events, a_released_queue_is_refused_everywhere)
{
    cl_int err;
    // A second queue, so that the fixture's own stays valid for the last check and for `TearDown`.
    // It holds one reference, which the first release drops to zero.
    cl_command_queue gone = clCreateCommandQueue(context, device, 0, &err);
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(clReleaseCommandQueue(gone), CL_SUCCESS);
    EXPECT_EQ(clReleaseCommandQueue(gone), CL_INVALID_COMMAND_QUEUE);
    EXPECT_EQ(clRetainCommandQueue(gone), CL_INVALID_COMMAND_QUEUE);
    EXPECT_EQ(clFlush(gone), CL_INVALID_COMMAND_QUEUE);
    EXPECT_EQ(clFinish(gone), CL_INVALID_COMMAND_QUEUE);
    // 7 is a marker value: the refused query must leave the output alone, so it still reads 7
    // afterwards. The null `marker` below serves the same purpose for the refused enqueue.
    cl_uint count = 7;
    EXPECT_EQ(clGetCommandQueueInfo(gone, CL_QUEUE_REFERENCE_COUNT, sizeof(count), &count, nullptr),
              CL_INVALID_COMMAND_QUEUE);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(clSetCommandQueueProperty(gone, CL_QUEUE_PROFILING_ENABLE, CL_TRUE, nullptr),
              CL_INVALID_COMMAND_QUEUE);
    cl_event marker = nullptr;
    EXPECT_EQ(clEnqueueMarkerWithWaitList(gone, 0, nullptr, &marker), CL_INVALID_COMMAND_QUEUE);
    EXPECT_EQ(marker, nullptr);
    EXPECT_EQ(clEnqueueBarrier(gone), CL_INVALID_COMMAND_QUEUE);
    /* The context and its other queue are untouched. */
    ASSERT_EQ(clEnqueueMarkerWithWaitList(queue, 0, nullptr, &marker), CL_SUCCESS);
    EXPECT_EQ(clWaitForEvents(1, &marker), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(marker), CL_SUCCESS);
}

TEST_F(opencl_events, waiting_on_a_released_event_is_refused)
{
    cl_int err;
    cl_event kept = clCreateUserEvent(context, &err);
    cl_event gone = clCreateUserEvent(context, &err);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(clSetUserEventStatus(gone, CL_COMPLETE), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(gone), CL_SUCCESS);
    EXPECT_EQ(clWaitForEvents(1, &gone), CL_INVALID_EVENT);
    // `kept` is pending and comes first, so the whole list must be checked before waiting begins.
    // Waiting entry by entry would block on `kept` and never reach the dead handle. The list with
    // a null entry tests the same order.
    cl_event both[] = { kept, gone };
    EXPECT_EQ(clWaitForEvents(2, both), CL_INVALID_EVENT);
    cl_event none[] = { kept, nullptr };
    EXPECT_EQ(clWaitForEvents(2, none), CL_INVALID_EVENT);
    EXPECT_EQ(clReleaseEvent(gone), CL_INVALID_EVENT);
    /* Wait lists of enqueues keep their own error. */
    EXPECT_EQ(clEnqueueMarkerWithWaitList(queue, 1, &gone, nullptr), CL_INVALID_EVENT_WAIT_LIST);
    // Completed only now, after the refused waits, since those depend on it being pending.
    EXPECT_EQ(clSetUserEventStatus(kept, CL_COMPLETE), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(kept), CL_SUCCESS);
}

/* A callback registered just after the completion was requested, while the
 * back-end thread may still be applying it, runs exactly once: at the
 * registration or on the back-end thread, by the time a wait returns. */
TEST_F(opencl_events, a_callback_registered_right_after_completion_runs)
{
    cl_int err;
    // The outcome depends on timing, so many rounds give both paths a chance: the callback runs
    // either inside the registration or on the back-end thread.
    for (int round = 0; round < 100; ++round) {
        cl_event user = clCreateUserEvent(context, &err);
        ASSERT_NE(user, nullptr);
        callback_log done;
        done.event = user;
        ASSERT_EQ(clSetUserEventStatus(user, CL_COMPLETE), CL_SUCCESS);
        ASSERT_EQ(clSetEventCallback(user, CL_COMPLETE, on_event, &done), CL_SUCCESS);
        // The count may be read only after this wait, as the registration can return before the
        // callback has run. It also keeps `done`, a local of this round, alive for as long as the
        // callback may use it.
        ASSERT_EQ(clWaitForEvents(1, &user), CL_SUCCESS);
        ASSERT_EQ(done.calls, 1) << "round " << round;
        EXPECT_EQ(done.status, CL_COMPLETE);
        EXPECT_EQ(clReleaseEvent(user), CL_SUCCESS);
    }
}

/* Host work run through the host executor of a queue's common context. */
struct host_work {
    // Must stay the first member: `run_host_work` receives a pointer to the payload and casts it
    // straight back to the whole record.
    zcl_host_payload payload = {};
    std::atomic<int> runs{ 0 };
    // What the work returns. Zero completes the event; anything else makes it fail.
    uint32_t result = 0;
};
static uint32_t run_host_work(zcl_host_payload *payload)
{
    host_work *work = reinterpret_cast<host_work *>(payload);
    work->runs++;
    return work->result;
}

/* Enqueues `command` on `queue` as an event of its context. */
static cl_event enqueue_host(zcl_command_queue *queue, zcl_command *command)
{
    // The operation yields a plain record with no queue and no command-marshalling event; the
    // lines below fill in both before the handle is given out.
    zcl_event *event = zcl_event_alloc(queue->context, 0);
    if (!event)
        return nullptr;
    // The event is about to store a pointer to the queue, so it takes a reference of its own
    // first.
    zcl_class_retain(&queue->obj);
    event->queue = queue;
    command->queue = queue;
    zcl_queue_ops *ops = zcl_queue_ops_current();
    // The wait list is empty, and on success (0) the call fills `event->event`, which later waits
    // and queries go through. On failure the half-built event is released, so the caller gets null
    // and has nothing to clean up.
    if (ops->vt->enqueue(ops, queue->cmar, queue->context, 0, command, 0, nullptr, &event->event) != 0) {
        zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
        return nullptr;
    }
    return reinterpret_cast<cl_event>(event);
}

TEST_F(opencl_events, profiling_timestamps_are_in_order)
{
    cl_int err;
    const cl_queue_properties props[] = { CL_QUEUE_PROPERTIES, CL_QUEUE_PROFILING_ENABLE, 0 };
    cl_command_queue profiled = clCreateCommandQueueWithProperties(context, device, props, &err);
    ASSERT_NE(profiled, nullptr);
    // The internal record behind the public handle, looked up by its tag, because `enqueue_host`
    // works below the public calls.
    zcl_command_queue *q = zcl_queue_from(zcl_class_from_handle(profiled, ZCL_TAG_QUEUE));
    host_work work;
    work.payload.work = run_host_work;
    // Both the command and the work live on the stack, so the test has to wait for the event
    // before they go out of scope or are changed.
    zcl_command command = {};
    command.host = &work.payload;
    cl_event event = enqueue_host(q, &command);
    ASSERT_NE(event, nullptr);
    cl_ulong t = 0;
    EXPECT_EQ(clWaitForEvents(1, &event), CL_SUCCESS);
    EXPECT_EQ(work.runs, 1);
    cl_ulong stamps[4];
    // The four names queued, submit, start and end have consecutive values, so adding `i` to the
    // first walks them in the order the stamps must rise.
    for (cl_uint i = 0; i < 4; ++i)
        ASSERT_EQ(clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_QUEUED + i, sizeof(cl_ulong), &stamps[i],
                                          nullptr),
                  CL_SUCCESS);
    for (int i = 1; i < 4; ++i)
        EXPECT_LE(stamps[i - 1], stamps[i]) << i;
    // Four zero stamps would pass the order check, which allows equal neighbours. A start other
    // than zero rules that out, and with the order the end cannot be zero either.
    EXPECT_NE(stamps[2], 0u);
    // A buffer of 4 bytes cannot hold the 8-byte stamp, so the size is refused even though the
    // name is valid.
    EXPECT_EQ(clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_END, 4, &t, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_END + 1, sizeof(t), &t, nullptr),
              CL_INVALID_VALUE);

    /* Failed host work fails its event. */
    work.result = 5;
    // A fresh command record for the second enqueue. The payload is shared with the first, which
    // has finished, so changing `result` cannot affect it.
    zcl_command failing = {};
    failing.host = &work.payload;
    cl_event failed = enqueue_host(q, &failing);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(clWaitForEvents(1, &failed), CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST);
    // Unlike a failed user event, whose error stays with the events while the finish succeeds, a
    // command that itself fails is reported by the finish of its queue.
    EXPECT_EQ(clFinish(profiled), CL_OUT_OF_RESOURCES) << "and the queue's finish";
    EXPECT_EQ(clReleaseEvent(failed), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(event), CL_SUCCESS);
    EXPECT_EQ(clReleaseCommandQueue(profiled), CL_SUCCESS);
}

struct queue_case {
    const char *what;
    // Name and value pairs ended by a zero, passed to the call as they stand.
    std::vector<cl_queue_properties> list;
    cl_int code;
};

TEST_F(opencl_events, queue_properties_are_checked)
{
    // Each list breaks one rule. A device queue must also be out of order, and a default queue
    // must be a device queue. A repeated name is refused even when both values are equal and
    // valid. A size of 4096 is refused only because the queue is not a device queue, while
    // 0x1000001 is given with the right flags and is one more than 16 MiB.
    const queue_case cases[] = {
        { "on-device alone", { CL_QUEUE_PROPERTIES, CL_QUEUE_ON_DEVICE, 0 }, CL_INVALID_VALUE },
        { "default alone", { CL_QUEUE_PROPERTIES, CL_QUEUE_ON_DEVICE_DEFAULT, 0 }, CL_INVALID_VALUE },
        { "unknown bit", { CL_QUEUE_PROPERTIES, 16, 0 }, CL_INVALID_VALUE },
        { "unknown name", { 0x1095, 0, 0 }, CL_INVALID_QUEUE_PROPERTIES },
        { "properties twice", { CL_QUEUE_PROPERTIES, 0, CL_QUEUE_PROPERTIES, 0, 0 }, CL_INVALID_PROPERTY },
        { "size twice", { CL_QUEUE_SIZE, 1, CL_QUEUE_SIZE, 1, 0 }, CL_INVALID_PROPERTY },
        { "size of a host queue", { CL_QUEUE_SIZE, 4096, 0 }, CL_INVALID_VALUE },
        { "size above the maximum",
          { CL_QUEUE_PROPERTIES, CL_QUEUE_ON_DEVICE | CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, CL_QUEUE_SIZE,
            0x1000001, 0 },
          CL_INVALID_VALUE },
    };
    for (const queue_case &c : cases) {
        // Starts as success, so the expected code can only come from the failing call. The same
        // variable is declared afresh for each case.
        cl_int err = CL_SUCCESS;
        EXPECT_EQ(clCreateCommandQueueWithProperties(context, device, c.list.data(), &err), nullptr) << c.what;
        EXPECT_EQ(err, c.code) << c.what;
    }
    cl_int err = CL_SUCCESS;
    EXPECT_EQ(clCreateCommandQueue(nullptr, device, 0, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_CONTEXT);
    EXPECT_EQ(clCreateCommandQueue(context, nullptr, 0, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_DEVICE);
}

TEST_F(opencl_events, queue_answers_and_property_changes)
{
    cl_int err;
    cl_command_queue ooo = clCreateCommandQueue(context, device, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, &err);
    ASSERT_NE(ooo, nullptr);
    cl_command_queue_properties p = 0;
    EXPECT_EQ(clGetCommandQueueInfo(ooo, CL_QUEUE_PROPERTIES, sizeof(p), &p, nullptr), CL_SUCCESS);
    EXPECT_EQ(p, (cl_command_queue_properties)CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE);
    cl_context c = nullptr;
    cl_device_id d = nullptr;
    cl_uint count = 0;
    EXPECT_EQ(clGetCommandQueueInfo(ooo, CL_QUEUE_CONTEXT, sizeof(c), &c, nullptr), CL_SUCCESS);
    EXPECT_EQ(c, context);
    EXPECT_EQ(clGetCommandQueueInfo(ooo, CL_QUEUE_DEVICE, sizeof(d), &d, nullptr), CL_SUCCESS);
    EXPECT_EQ(d, device);
    // Raises the count from 1 to 2, which the query confirms. The release below takes it back to
    // 1, so the queue lives on until the last release in this test.
    EXPECT_EQ(clRetainCommandQueue(ooo), CL_SUCCESS);
    EXPECT_EQ(clGetCommandQueueInfo(ooo, CL_QUEUE_REFERENCE_COUNT, sizeof(count), &count, nullptr), CL_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(clReleaseCommandQueue(ooo), CL_SUCCESS);
    cl_uint size;
    // Size and device default are questions about device queues; this is a host queue, so both are
    // refused.
    EXPECT_EQ(clGetCommandQueueInfo(ooo, CL_QUEUE_SIZE, sizeof(size), &size, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clGetCommandQueueInfo(ooo, CL_QUEUE_DEVICE_DEFAULT, sizeof(d), &d, nullptr), CL_INVALID_VALUE);

    zcl_command_queue *q = zcl_queue_from(zcl_class_from_handle(ooo, ZCL_TAG_QUEUE));
    // Kept to show that setting a bit which is already set leaves the back-end queue in place,
    // while still reporting the old properties.
    cmar_queue *before = q->cmar;
    cl_command_queue_properties old = 0;
    EXPECT_EQ(clSetCommandQueueProperty(ooo, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, CL_TRUE, &old), CL_SUCCESS);
    EXPECT_EQ(old, (cl_command_queue_properties)CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE);
    EXPECT_EQ(q->cmar, before) << "nothing to change";
    EXPECT_EQ(clSetCommandQueueProperty(ooo, CL_QUEUE_PROFILING_ENABLE, CL_TRUE, nullptr), CL_SUCCESS);
    // Read again through `q`, not through `before`: a real change may put another back-end queue
    // here. Its flags must hold the old bit and the new one, 1 | 2 = 3.
    EXPECT_NE(q->cmar, nullptr);
    EXPECT_EQ(q->cmar->flags, (uint32_t)(CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE | CL_QUEUE_PROFILING_ENABLE));
    EXPECT_EQ(clSetCommandQueueProperty(ooo, 32, CL_TRUE, nullptr), CL_INVALID_VALUE);
    // A known bit, unlike 32 above, but one that cannot be switched on for an existing queue,
    // hence the different error.
    EXPECT_EQ(clSetCommandQueueProperty(ooo, CL_QUEUE_ON_DEVICE, CL_TRUE, nullptr), CL_INVALID_QUEUE_PROPERTIES);
    EXPECT_EQ(clReleaseCommandQueue(ooo), CL_SUCCESS);
    EXPECT_EQ(clFlush(nullptr), CL_INVALID_COMMAND_QUEUE);
    // A live object of the wrong kind: the handle is not null, so the queue check has to tell a
    // device from a queue.
    EXPECT_EQ(clFinish(reinterpret_cast<cl_command_queue>(device)), CL_INVALID_COMMAND_QUEUE);
}

/* A default on-device queue whose last reference has just gone (its
 * destroy is waiting to unlink it) is not handed out again: the request
 * finds no default queue. The dead record is staged by hand, as the
 * destroy would leave it while it waits. */
TEST_F(opencl_events, a_dying_default_device_queue_is_not_handed_out)
{
    cl_int err = 1;
    cl_command_queue staged = clCreateCommandQueue(context, device, 0, &err);
    ASSERT_NE(staged, nullptr);
    zcl_command_queue *dying = zcl_queue_from(zcl_class_from_handle(staged, ZCL_TAG_QUEUE));
    // The default queue is kept per context and per device, so the state is found by the device's
    // index.
    zcl_device_context_state *state = zcl_context_from(context)->device_states[dying->device->index];
    ASSERT_NE(state, nullptr);
    // An ordinary host queue plays the default one. With its count at zero while this pointer
    // still names it, the state is the one between the last release and the unlinking.
    state->default_queue = dying;
    __atomic_store_n(&dying->obj.count, 0, __ATOMIC_RELEASE);
    const cl_queue_properties list[] = { CL_QUEUE_PROPERTIES,
                                         CL_QUEUE_ON_DEVICE | CL_QUEUE_ON_DEVICE_DEFAULT |
                                             CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE,
                                         0 };
    // May either fail or make a new queue; both are accepted. What must not happen is getting the
    // staged handle back or raising its count from zero, and both are checked.
    cl_command_queue got = clCreateCommandQueueWithProperties(context, device, list, &err);
    EXPECT_NE(got, staged) << "the dying queue came back";
    EXPECT_EQ(__atomic_load_n(&dying->obj.count, __ATOMIC_ACQUIRE), 0u) << "the dying queue was revived";
    // A new queue is released here. If the staged one came back it is left alone, since it is
    // released once below.
    if (got && got != staged) {
        EXPECT_EQ(clReleaseCommandQueue(got), CL_SUCCESS);
    } else if (!got) {
        EXPECT_NE(err, CL_SUCCESS);
    }
    /* Back to life as it was, and released the ordinary way. */
    __atomic_store_n(&dying->obj.count, 1, __ATOMIC_RELEASE);
    EXPECT_EQ(clReleaseCommandQueue(staged), CL_SUCCESS);
    // The release must also clear the default pointer, or the state would go on naming a destroyed
    // queue.
    EXPECT_NE(state->default_queue, dying);
}

/* Each common context keeps its own executors: once a newer common context
 * is gone, an older one's commands still run on its own executors. */
TEST(opencl_executors, two_common_contexts_keep_their_own_executors)
{
    cctx_context *older = cctx_create_default();
    ASSERT_NE(older, nullptr);
    cctx_context *newer = cctx_create_default();
    ASSERT_NE(newer, nullptr);
    for (cctx_context *ctx : { older, newer }) {
        ASSERT_NE(ctx->cl.host_executor, nullptr);
        ASSERT_NE(ctx->cl.gpu_executors[0], nullptr);
        // Each executor must point back to the common context that owns it, not to the one made
        // last.
        EXPECT_EQ(cmar_executor_get_context(ctx->cl.host_executor), ctx);
        EXPECT_EQ(cmar_executor_get_context(ctx->cl.gpu_executors[0]), ctx);
        EXPECT_FALSE(cmar_executor_is_gpu(ctx->cl.host_executor));
        EXPECT_TRUE(cmar_executor_is_gpu(ctx->cl.gpu_executors[0]));
    }
    EXPECT_NE(older->cl.host_executor, newer->cl.host_executor);
    EXPECT_EQ(older->cl.queue_ops, newer->cl.queue_ops) << "one process-wide object";
    // Released before any work is enqueued on the older one. Executors looked up through the
    // newest common context would now be gone, and the work below would not run.
    cctx_release(newer);

    /* A context record on the older common context, enough for an enqueue. */
    zcl_context context = {};
    // Set up by hand without the public calls, so the records on the stack need no release; only
    // the back-end queue and the event made from them do.
    context.cctx = older;
    zcl_command_queue queue = {};
    queue.context = &context;
    queue.scheduling_class = 1;
    zcl_queue_ops *ops = older->cl.queue_ops;
    cmar_queue *cq = ops->vt->create_queue(ops, older, &queue);
    ASSERT_NE(cq, nullptr);
    host_work work;
    work.payload.work = run_host_work;
    zcl_command command = {};
    command.host = &work.payload;
    zcl_cmar_event_holder *holder = nullptr;
    ASSERT_EQ(ops->vt->enqueue(ops, cq, &context, 0, &command, 0, nullptr, &holder), 0u);
    EXPECT_EQ(ops->vt->flush(ops, cq), 0u);
    EXPECT_EQ(ops->vt->wait(ops, older, 1, &holder), 0);
    EXPECT_EQ(work.runs, 1);
    // Event, then queue, then common context: each is released while what it was made on still
    // exists.
    ops->vt->release_event(ops, holder);
    ops->vt->release_queue(ops, cq);
    cctx_release(older);
}

/* A failure at any step of the OPENCL row unwinds the steps before it: the
 * common context is not made and the queue-operations object keeps the
 * count it had. */
TEST(opencl_executors, a_failing_opencl_step_unwinds_the_steps_before_it)
{
    cctx_context *holder = cctx_create_default();
    ASSERT_NE(holder, nullptr);
    zcl_queue_ops *ops = zcl_queue_ops_current();
    ASSERT_NE(ops, nullptr);
    // Taken while `holder` is alive. That keeps the shared object, and so the `ops` pointer, valid
    // while the creations below fail.
    uint32_t count = ops->count;
    for (int step = 1; step <= 9; ++step) {
        // Names the step that the next creation is to fail at. Nothing here resets it, yet the
        // creation after the loop must succeed, so one setting has to cover one creation only.
        zclp_cctx_fail_step = step;
        EXPECT_EQ(cctx_create_default(), nullptr) << step;
        EXPECT_EQ(ops->count, count) << step;
    }
    cctx_context *again = cctx_create_default();
    ASSERT_NE(again, nullptr);
    // A creation that succeeds adds exactly one to the count, which shows that the unchanged
    // counts above come from unwinding and not from a count that never moves.
    EXPECT_EQ(ops->count, count + 1);
    cctx_release(again);
    cctx_release(holder);
}

// Filled by `record_notice` without a lock. The test empties it just before each group of queries
// it counts.
static std::vector<std::string> notices;
static void CL_CALLBACK record_notice(const char *text, const void *, size_t, void *)
{
    // Copies the text into a string, so the list does not depend on the buffer after the callback
    // returns.
    notices.push_back(text);
}

/* An event whose command terminated with `status`: its command-marshalling
 * event is completed directly, as the back-end thread completes a failed
 * command. */
static cl_event terminated_command_event(cl_context context, cl_int status)
{
    zcl_context *c = zcl_context_from(context);
    // Typed as a marker, so the queries treat it as a command although a user event is put behind
    // it below.
    zcl_event *event = zcl_event_alloc(c, ZCL_COMMAND_MARKER);
    if (!event)
        return nullptr;
    zcl_queue_ops *ops = zcl_queue_ops_current();
    event->event = ops->vt->create_user_event(ops, c->cctx);
    // The steps run in order and stop at the first that fails: make the event, move it to
    // submitted, then end it with `status`. A failure at any point releases the record and returns
    // null.
    if (!event->event || ops->vt->set_user_status(ops, event->event, CL_SUBMITTED) != 0 ||
        ops->vt->set_user_status(ops, event->event, status) != 0) {
        zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
        return nullptr;
    }
    return reinterpret_cast<cl_event>(event);
}

/* A terminated command reports its status (two internal statuses have CL
 * names) and names it once to the context's callback, however often it is
 * asked; a user event reads back the status the application set. */
TEST(opencl_executors, terminated_events_report_their_status_and_name_it_once)
{
    cl_device_id device = nullptr;
    ASSERT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
    cl_int err;
    cl_context context = clCreateContext(nullptr, 1, &device, record_notice, nullptr, &err);
    ASSERT_NE(context, nullptr);
    struct terminated_case { cl_int status; cl_int reported; const char *notice; };
    // The notice prints the internal code as a signed number, even where the reported status
    // differs: 0x80004004 is printed as -2147467260 but reported as device not available. A code
    // without a name, such as -1000, is reported unchanged with the general text.
    const terminated_case cases[] = {
        { (cl_int)0x80000048u, (cl_int)0x80000048u,
          "Error:::Event terminated with internal error code -2147483576 ('EVENT_JOB_BUS_FAULT')" },
        { -5, CL_EGL_RESOURCE_NOT_ACQUIRED_KHR,
          "Error:::Event terminated with internal error code -5 ('EVENT_MEMORY_NOT_ACQUIRED')" },
        { (cl_int)0x80004004u, CL_DEVICE_NOT_AVAILABLE,
          "Error:::Event terminated with internal error code -2147467260 ('The power policy has prevented the "
          "requested device from being powered on')" },
        { -1000, -1000, "Error:::Event terminated with internal error code -1000 ('Unspecified internal error')" },
    };
    auto status_of = [](cl_event event) {
        cl_int status = 0;
        EXPECT_EQ(clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr),
                  CL_SUCCESS);
        return status;
    };
    for (const terminated_case &c : cases) {
        cl_event command = terminated_command_event(context, c.status);
        ASSERT_NE(command, nullptr);
        // Emptied after the event has already ended, so the single notice counted below comes from
        // the queries and not from the completion.
        notices.clear();
        EXPECT_EQ(status_of(command), c.reported) << c.status;
        EXPECT_EQ(status_of(command), c.reported) << c.status;
        // Fatal, because the next line reads the first entry.
        ASSERT_EQ(notices.size(), 1u) << c.status;
        EXPECT_EQ(notices[0], c.notice);

        cl_event user = clCreateUserEvent(context, &err);
        ASSERT_NE(user, nullptr);
        ASSERT_EQ(clSetUserEventStatus(user, c.status), CL_SUCCESS);
        notices.clear();
        // The same code set by the application is not translated: -5 reads back as -5, where the
        // command above reported the EGL error. It is still named once to the callback over the
        // two queries.
        EXPECT_EQ(status_of(user), c.status);
        EXPECT_EQ(status_of(user), c.status);
        EXPECT_EQ(notices.size(), 1u) << c.status;
        EXPECT_EQ(clReleaseEvent(user), CL_SUCCESS);
        EXPECT_EQ(clReleaseEvent(command), CL_SUCCESS);
    }
    EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
}
