/* On-device queues and device-side enqueue: the queue's creation rules and
 * storage, and kernels that launch kernels with enqueue_kernel, run on the
 * simulated GPU. The children write a buffer the host checks; a parent's
 * event completes only after its children; requests that cannot run fail
 * their parent with CL_OUT_OF_RESOURCES and the rest still run. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "opencl/compiler/zuno_clcc_shared.h"
#include "opencl/tests/compute_test_util.h"
#include "opencl/tests/sim_product_util.h"

namespace {

const cl_queue_properties on_device = CL_QUEUE_ON_DEVICE | CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE;

class opencl_device_queue : public opencl_compute {
protected:
    void TearDown() override
    {
        for (cl_command_queue q : device_queues) {
            EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
        }
        opencl_compute::TearDown();
    }
    /* An on-device queue with the given extra properties and size (0: the
     * default); null with the error in `err`. */
    cl_command_queue device_queue(cl_queue_properties extra, cl_uint size, cl_int *err)
    {
        std::vector<cl_queue_properties> list = { CL_QUEUE_PROPERTIES, on_device | extra };
        if (size) {
            list.push_back(CL_QUEUE_SIZE);
            list.push_back(size);
        }
        list.push_back(0);
        cl_command_queue q = clCreateCommandQueueWithProperties(context, device, list.data(), err);
        if (q)
            device_queues.push_back(q);
        return q;
    }
    /* Builds `source` for OpenCL C 2.0 with the default device queue in
     * place and makes kernel `name`. */
    void prepare(const char *source, const char *name)
    {
        cl_int err = 1;
        ASSERT_NE(device_queue(CL_QUEUE_ON_DEVICE_DEFAULT, 0, &err), nullptr) << err;
        std::string log;
        ASSERT_TRUE(make_kernel(source, name, "-cl-std=CL2.0", log)) << log;
    }
    /* Runs the kernel once over `global` items; the event's status and
     * the simulator's counts are checked by the caller. */
    cl_int launch(size_t global, cl_mem out, cl_event *event)
    {
        EXPECT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &out), CL_SUCCESS);
        const cl_int error = clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr, event);
        if (error != CL_SUCCESS)
            return error;
        return clFinish(queue);
    }
    /* A kernel command made by hand as the host enqueue would make one
     * that may launch kernels (end-index word, listed as an owner), with
     * the event the application would hold and its linked holder (one
     * reference for the caller). */
    void hand_made_owner(zcl_command_queue *host, zcl_command **out, zcl_event **event_out)
    {
        zcl_context *c = zcl_context_from(context);
        zcl_queue_ops *ops = zcl_queue_ops_current();
        zcl_command *k = nullptr;
        ASSERT_EQ(zcl_command_create(c, zcl_kernel_of(kernel), 1, &k), ZCL_OK);
        k->outstanding = 1;
        k->queue = host;
        uint32_t status = 1;
        ASSERT_NE(zcl_device_enqueue_prepare(host, k, &status), 0u);
        zcl_event *event = zcl_event_alloc(c, 0);
        ASSERT_NE(event, nullptr);
        event->linked = ops->vt->create_user_event(ops, c->cctx);
        ASSERT_EQ(ops->vt->set_user_status(ops, event->linked, CL_SUBMITTED), ZCL_OK);
        k->event = event;
        zcl_header_retain(&event->header, ZCL_ERR_INVALID_EVENT);
        *out = k;
        *event_out = event;
    }
    /* Children writing the buffer, as the test below checks them. */
    void launch_children_that_write_the_buffer();
    std::vector<cl_command_queue> device_queues;
};

/* The same on a GPU with sub-groups, whose memory instructions name their
 * space: the children read their block literals through generic pointers,
 * whose run-time tests read the segments' sizes the runtime writes. */
class opencl_device_queue_sub_groups : public opencl_device_queue {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(enter_sim_product(sim_product_with_sub_groups));
        opencl_device_queue::SetUp();
    }
    void TearDown() override
    {
        opencl_device_queue::TearDown();
        leave_sim_product();
    }
};

/* On a GPU without sub-groups (kq4), whatever the default one. */
class opencl_device_queue_no_sub_groups : public opencl_device_queue {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(enter_sim_product(sim_product_without_sub_groups));
        opencl_device_queue::SetUp();
    }
    void TearDown() override
    {
        opencl_device_queue::TearDown();
        leave_sim_product();
    }
};

TEST_F(opencl_device_queue, one_on_device_queue_per_device_and_the_default_is_shared)
{
    cl_int err = 1;
    cl_command_queue first = device_queue(CL_QUEUE_ON_DEVICE_DEFAULT, 0, &err);
    ASSERT_NE(first, nullptr) << err;
    cl_command_queue again = device_queue(CL_QUEUE_ON_DEVICE_DEFAULT, 0, &err);
    EXPECT_EQ(again, first);
    cl_uint count = 0;
    EXPECT_EQ(clGetCommandQueueInfo(first, CL_QUEUE_REFERENCE_COUNT, sizeof(count), &count, nullptr), CL_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(device_queue(0, 4096, &err), nullptr);
    EXPECT_EQ(err, CL_OUT_OF_RESOURCES);

    cl_uint size = 0;
    EXPECT_EQ(clGetCommandQueueInfo(first, CL_QUEUE_SIZE, sizeof(size), &size, nullptr), CL_SUCCESS);
    const zcl_device *d = zcl_device_from(zcl_class_from_handle(device, ZCL_TAG_DEVICE));
    EXPECT_EQ(size, d->device_queue_preferred_size) << "no size given: the preferred one";

    /* The storage starts with its header: the entry area's size and the
     * host queue it stands for. */
    zcl_command_queue *q = zcl_queue_from(zcl_class_from_handle(first, ZCL_TAG_QUEUE));
    zcl_mem *storage = static_cast<zcl_mem *>(q->device_queue);
    ASSERT_NE(storage, nullptr);
    zcl_mem_backing *backing = zcl_mem_get_backing(storage, q->device, nullptr);
    ASSERT_NE(backing, nullptr);
    zcl_gpu_queue_header header;
    memcpy(&header, backing->ops->cpu_address(backing), sizeof(header));
    EXPECT_EQ(header.size, size - sizeof(header));
    EXPECT_EQ(header.alloc, 0u);
    EXPECT_EQ(header.queue, (uint64_t)(uintptr_t)q);

    /* Once both references are gone the device takes a new one, of a
     * given size. */
    for (cl_command_queue d : device_queues) {
        EXPECT_EQ(clReleaseCommandQueue(d), CL_SUCCESS);
    }
    device_queues.clear();
    cl_command_queue sized = device_queue(0, 16384, &err);
    ASSERT_NE(sized, nullptr) << err;
    EXPECT_EQ(clGetCommandQueueInfo(sized, CL_QUEUE_SIZE, sizeof(size), &size, nullptr), CL_SUCCESS);
    EXPECT_EQ(size, 16384u);
}

/* A parent writes its own slot and launches children, one per work-item,
 * each writing the slots of its range; a nested launch and a launch with a
 * local-memory argument take part. The parent's event completes after the
 * children's writes, which the host reads. */
void opencl_device_queue::launch_children_that_write_the_buffer()
{
    const char *source =
        "kernel void parent(global int *out) {\n"
        "  size_t i = get_global_id(0);\n"
        "  out[i] = 1;\n"
        "  queue_t q = get_default_queue();\n"
        "  int v = (int)i + 100;\n"
        "  enqueue_kernel(q, CLK_ENQUEUE_FLAGS_WAIT_KERNEL, ndrange_1D(4, 4),\n"
        "                 ^{ out[8 + i * 4 + get_global_id(0)] = v; });\n"
        "  if (i == 0)\n"
        "    enqueue_kernel(q, CLK_ENQUEUE_FLAGS_WAIT_KERNEL, ndrange_1D(2),\n"
        "      ^{ out[4 + get_global_id(0)] = 7;\n"
        "         enqueue_kernel(get_default_queue(), CLK_ENQUEUE_FLAGS_NO_WAIT, ndrange_1D(1),\n"
        "                        ^{ out[6] = 9; }); });\n"
        "  if (i == 1)\n"
        "    enqueue_kernel(q, CLK_ENQUEUE_FLAGS_WAIT_KERNEL, ndrange_1D(2, 2),\n"
        "      ^(local void *scratch){ local int *s = (local int *)scratch;\n"
        "        s[get_local_id(0)] = 40 + (int)get_local_id(0); barrier(CLK_LOCAL_MEM_FENCE);\n"
        "        out[2 + get_local_id(0)] = s[1 - get_local_id(0)]; }, 8u);\n"
        "}\n";
    prepare(source, "parent");
    if (HasFatalFailure())
        return;
    std::vector<cl_int> host(8 + 4 * 4, -1);
    cl_mem out = buffer_of(host.data(), host.size() * sizeof(cl_int));
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
    cl_event event = nullptr;
    ASSERT_EQ(launch(4, out, &event), CL_SUCCESS);
    cl_int status = 1;
    EXPECT_EQ(clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(status, CL_COMPLETE);
    EXPECT_EQ(clWaitForEvents(1, &event), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(event), CL_SUCCESS);
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    EXPECT_GE(after.modelled - before.modelled, 1u + 4u + 1u + 1u + 1u) << "the parent and its seven children";

    read(out, host.data(), host.size() * sizeof(cl_int));
    /* The parents' slots 0 to 3, of which the local-memory child
     * overwrites 2 and 3 with its neighbour's value; 4 and 5 from the
     * first child, 6 from its own child, 7 untouched. */
    std::vector<cl_int> want = { 1, 1, 41, 40, 7, 7, 9, -1 };
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            want.push_back(100 + i);
    EXPECT_EQ(host, want);
}

TEST_F(opencl_device_queue, children_launched_by_a_kernel_write_the_buffer)
{
    launch_children_that_write_the_buffer();
}

TEST_F(opencl_device_queue_sub_groups, children_launched_by_a_kernel_write_the_buffer)
{
    launch_children_that_write_the_buffer();
}

/* 200 children from one work-item: at most 128 are pending at once, the
 * rest wait in the queue and run as earlier children complete; the parent
 * completes after all of them. */
/* The application may let go of the on-device queue while a kernel that
 * launches into it is still queued: the queue lives on until the kernel
 * and its children are done. */
TEST_F(opencl_device_queue, a_released_on_device_queue_still_runs_the_children_of_queued_kernels)
{
    const char *source =
        "kernel void parent(global int *out) {\n"
        "  size_t i = get_global_id(0);\n"
        "  enqueue_kernel(get_default_queue(), CLK_ENQUEUE_FLAGS_WAIT_KERNEL, ndrange_1D(2),\n"
        "                 ^{ out[i * 2 + get_global_id(0)] = (int)i + 10; });\n"
        "}\n";
    prepare(source, "parent");
    if (HasFatalFailure())
        return;
    std::vector<cl_int> host(8, -1);
    cl_mem out = buffer_of(host.data(), host.size() * sizeof(cl_int));
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &out), CL_SUCCESS);
    const size_t global = 4;
    cl_event event = nullptr;
    ASSERT_EQ(clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr, &event), CL_SUCCESS);
    for (cl_command_queue q : device_queues)
        EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
    device_queues.clear();
    EXPECT_EQ(clFinish(queue), CL_SUCCESS);
    cl_int status = 1;
    EXPECT_EQ(clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(status, CL_COMPLETE);
    EXPECT_EQ(clReleaseEvent(event), CL_SUCCESS);
    read(out, host.data(), host.size() * sizeof(cl_int));
    EXPECT_EQ(host, (std::vector<cl_int>{ 10, 10, 11, 11, 12, 12, 13, 13 }));
}

TEST_F(opencl_device_queue, two_hundred_children_all_run_before_the_parent_completes)
{
    const char *source =
        "kernel void parent(global int *out) {\n"
        "  queue_t q = get_default_queue();\n"
        "  for (int c = 0; c < 200; ++c)\n"
        "    if (enqueue_kernel(q, CLK_ENQUEUE_FLAGS_NO_WAIT, ndrange_1D(1), ^{ out[c] = c * 3; }) != CLK_SUCCESS)\n"
        "      out[200] += 1;\n"
        "}\n";
    prepare(source, "parent");
    if (HasFatalFailure())
        return;
    std::vector<cl_int> host(201, -1);
    host[200] = 0;
    cl_mem out = buffer_of(host.data(), host.size() * sizeof(cl_int));
    cl_event event = nullptr;
    ASSERT_EQ(launch(1, out, &event), CL_SUCCESS);
    EXPECT_EQ(clWaitForEvents(1, &event), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(event), CL_SUCCESS);
    read(out, host.data(), host.size() * sizeof(cl_int));
    for (int c = 0; c < 200; ++c)
        EXPECT_EQ(host[c], c * 3) << c;
    EXPECT_EQ(host[200], 0) << "refused launches";
    /* Once nothing launches, the service keeps no kernel of the program:
     * the application's reference and its kernel's are all it has. */
    cl_uint count = 0;
    EXPECT_EQ(clGetProgramInfo(program, CL_PROGRAM_REFERENCE_COUNT, sizeof(count), &count, nullptr), CL_SUCCESS);
    EXPECT_EQ(count, 2u);
}

/* Device events order the children: one waiting for a user event runs
 * only after a later child has set it (it reads that child's write), a
 * marker completes after the events it waits for, a child waiting for it
 * runs after both, and a wait for a failed event never runs its child.
 * The profiling figures of a child's event reach the parent's buffer
 * once it completes. */
TEST_F(opencl_device_queue, children_wait_for_device_events_and_markers)
{
    const char *source =
        "kernel void parent(global int *out, global ulong *figures) {\n"
        "  queue_t q = get_default_queue();\n"
        "  clk_event_t ready = create_user_event(), broken = create_user_event();\n"
        "  clk_event_t first, second, marker;\n"
        "  out[10] = is_valid_event(ready);\n"
        "  out[11] = is_valid_event(CLK_NULL_EVENT);\n"
        "  int failed = 0;\n"
        "  failed += enqueue_kernel(q, CLK_ENQUEUE_FLAGS_NO_WAIT, ndrange_1D(1), 1, &ready, &first,\n"
        "                           ^{ out[0] = out[1] + 1; }) != CLK_SUCCESS;\n"
        "  failed += enqueue_kernel(q, CLK_ENQUEUE_FLAGS_NO_WAIT, ndrange_1D(1), 0, 0, &second,\n"
        "                           ^{ out[1] = 41; set_user_event_status(ready, CL_COMPLETE);\n"
        "                              set_user_event_status(broken, -5); }) != CLK_SUCCESS;\n"
        "  clk_event_t both[2] = { first, second };\n"
        "  failed += enqueue_marker(q, 2, both, &marker) != CLK_SUCCESS;\n"
        "  failed += enqueue_kernel(q, CLK_ENQUEUE_FLAGS_NO_WAIT, ndrange_1D(2), 1, &marker, 0,\n"
        "                           ^(local void *s){ local int *l = (local int *)s;\n"
        "                             l[get_local_id(0)] = out[0];\n"
        "                             barrier(CLK_LOCAL_MEM_FENCE);\n"
        "                             out[2 + get_global_id(0)] = l[1 - get_local_id(0)] + 100; }, 8u) != CLK_SUCCESS;\n"
        "  failed += enqueue_kernel(q, CLK_ENQUEUE_FLAGS_NO_WAIT, ndrange_1D(1), 1, &broken, 0,\n"
        "                           ^{ out[4] = 1; }) != CLK_SUCCESS;\n"
        "  capture_event_profiling_info(second, CLK_PROFILING_COMMAND_EXEC_TIME, figures);\n"
        "  out[12] = failed;\n"
        "  release_event(first); release_event(second); release_event(marker);\n"
        "  release_event(ready); release_event(broken);\n"
        "}\n";
    prepare(source, "parent");
    if (HasFatalFailure())
        return;
    std::vector<cl_int> host(13, -1);
    cl_mem out = buffer_of(host.data(), host.size() * sizeof(cl_int));
    cl_ulong figures[2] = { 0, 0 };
    cl_mem times = buffer_of(figures, sizeof(figures));
    ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &times), CL_SUCCESS);
    cl_event event = nullptr;
    ASSERT_EQ(launch(1, out, &event), CL_SUCCESS);
    cl_int status = 1;
    EXPECT_EQ(clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(status, CL_COMPLETE);
    EXPECT_EQ(clReleaseEvent(event), CL_SUCCESS);
    read(out, host.data(), host.size() * sizeof(cl_int));
    EXPECT_EQ(host, (std::vector<cl_int>{ 42, 41, 142, 142, -1, -1, -1, -1, -1, -1, 1, 0, 0 }));
    read(times, figures, sizeof(figures));
    EXPECT_GT(figures[0], 0u);
    EXPECT_GE(figures[1], figures[0]);
}

/* A child waiting for a user event nothing sets fails its parent once
 * nothing on the device could set it, rather than never completing. */
TEST_F(opencl_device_queue, a_wait_nothing_can_end_fails_the_parent)
{
    const char *source =
        "kernel void parent(global int *out) {\n"
        "  clk_event_t never = create_user_event();\n"
        "  enqueue_kernel(get_default_queue(), CLK_ENQUEUE_FLAGS_NO_WAIT, ndrange_1D(1), 1, &never, 0,\n"
        "                 ^{ out[0] = 1; });\n"
        "  enqueue_kernel(get_default_queue(), CLK_ENQUEUE_FLAGS_NO_WAIT, ndrange_1D(1), ^{ out[1] = 2; });\n"
        "  release_event(never);\n"
        "}\n";
    prepare(source, "parent");
    if (HasFatalFailure())
        return;
    std::vector<cl_int> host(2, -1);
    cl_mem out = buffer_of(host.data(), host.size() * sizeof(cl_int));
    cl_event event = nullptr;
    ASSERT_EQ(launch(1, out, &event), CL_SUCCESS);
    cl_int status = 1;
    EXPECT_EQ(clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(status, CL_OUT_OF_RESOURCES);
    EXPECT_EQ(clReleaseEvent(event), CL_SUCCESS);
    /* The queue's later commands wait for the failed one: the buffer is
     * read through a queue of its own. */
    cl_int err = 1;
    cl_command_queue reader = clCreateCommandQueueWithProperties(context, device, nullptr, &err);
    ASSERT_NE(reader, nullptr) << err;
    EXPECT_EQ(clEnqueueReadBuffer(reader, out, CL_TRUE, 0, host.size() * sizeof(cl_int), host.data(), 0, nullptr,
                                  nullptr),
              CL_SUCCESS);
    EXPECT_EQ(clReleaseCommandQueue(reader), CL_SUCCESS);
    EXPECT_EQ(host, (std::vector<cl_int>{ -1, 2 }));
}

/* Device events are taken back and used again: many more made and
 * released than the buffer holds; a kernel's block queries answer what
 * the host reads for the kernel. */
TEST_F(opencl_device_queue, device_events_are_reused_and_block_queries_answer_the_kernel_limits)
{
    const char *source =
        "kernel void parent(global int *out) {\n"
        "  int made = 0;\n"
        "  for (int i = 0; i < 512; ++i) {\n"
        "    clk_event_t e = create_user_event();\n"
        "    made += is_valid_event(e);\n"
        "    retain_event(e); release_event(e);\n"
        "    set_user_event_status(e, CL_COMPLETE); release_event(e);\n"
        "  }\n"
        "  out[get_global_id(0)] = made;\n"
        "  out[64 + get_global_id(0)] = get_kernel_work_group_size(^{ out[0] = 0; });\n"
        "  out[128 + get_global_id(0)] = get_kernel_preferred_work_group_size_multiple(^{ out[0] = 0; });\n"
        "}\n";
    std::string log;
    ASSERT_TRUE(make_kernel(source, "parent", "-cl-std=CL2.0", log)) << log;
    std::vector<cl_int> host(192, -1);
    cl_mem out = buffer_of(host.data(), host.size() * sizeof(cl_int));
    /* 64 work-items of 512 events each: 32,768 events, the whole buffer,
     * and twice over. */
    for (int round = 0; round < 2; ++round)
        ASSERT_EQ(launch(64, out, nullptr), CL_SUCCESS);
    read(out, host.data(), host.size() * sizeof(cl_int));
    size_t limit = 0, multiple = 0;
    ASSERT_EQ(clGetKernelWorkGroupInfo(kernel, device, CL_KERNEL_WORK_GROUP_SIZE, sizeof(limit), &limit, nullptr),
              CL_SUCCESS);
    ASSERT_EQ(clGetKernelWorkGroupInfo(kernel, device, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE,
                                       sizeof(multiple), &multiple, nullptr),
              CL_SUCCESS);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(host[i], 512) << i;
        EXPECT_EQ(host[64 + i], (cl_int)limit) << i;
        EXPECT_EQ(host[128 + i], (cl_int)multiple) << i;
    }
}

/* The sub-group queries of a block need sub-groups, which the device does
 * not have: the compile refuses them. */
TEST_F(opencl_device_queue_no_sub_groups, block_sub_group_queries_are_refused_at_compile)
{
    const char *source =
        "kernel void parent(global int *out) {\n"
        "  out[0] = get_kernel_sub_group_count_for_ndrange(ndrange_1D(4), ^{ out[1] = 0; });\n"
        "}\n";
    std::string log;
    EXPECT_FALSE(make_kernel(source, "parent", "-cl-std=CL2.0", log));
    EXPECT_NE(log.find("get_kernel_sub_group_count_for_ndrange"), std::string::npos) << log;
}

/* Nor do the other sub-group functions build while the device does not
 * offer sub-groups: the collectives, the queries and the sub-group pipe
 * reservations are refused by name at compile, never left for the link or
 * the GPU to find. */
TEST_F(opencl_device_queue_no_sub_groups, sub_group_functions_are_refused_while_sub_groups_are_not_offered)
{
    const std::string extensions = device_extensions();
    ASSERT_EQ(extensions.find("cl_khr_subgroups"), std::string::npos) << extensions;
    const struct {
        const char *source;
        const char *named;
    } cases[] = {
        { "kernel void k(global int *o) { o[0] = sub_group_reduce_add(o[1]); }\n", "sub_group_reduce_add" },
        { "kernel void k(global int *o) { o[0] = sub_group_scan_inclusive_max(o[1]); }\n",
          "sub_group_scan_inclusive_max" },
        { "kernel void k(global int *o) { o[0] = sub_group_broadcast(o[1], 0u); }\n", "sub_group_broadcast" },
        { "kernel void k(global int *o) { o[0] = get_sub_group_size(); }\n", "get_sub_group_size" },
        { "kernel void k(read_only pipe int p, global int *o) {\n"
          "  reserve_id_t r = sub_group_reserve_read_pipe(p, 1);\n"
          "  if (is_valid_reserve_id(r)) { read_pipe(p, r, 0, o); sub_group_commit_read_pipe(p, r); } }\n",
          "sub_group_reserve_read_pipe" },
        { "kernel void k(write_only pipe int p, global int *o) {\n"
          "  reserve_id_t r = sub_group_reserve_write_pipe(p, 1);\n"
          "  if (is_valid_reserve_id(r)) { write_pipe(p, r, 0, o); sub_group_commit_write_pipe(p, r); } }\n",
          "sub_group_reserve_write_pipe" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named);
        std::string log;
        EXPECT_FALSE(make_kernel(c.source, "k", "-cl-std=CL2.0", log));
        EXPECT_NE(log.find("clBuildProgram: -11"), std::string::npos) << log;
        EXPECT_NE(log.find(c.named), std::string::npos) << log;
        release_program();
    }
}

/* Kernels that launch kernels, enqueued from several threads on queues of
 * their own at once: the service and its kernel cache serve them all, and
 * every child of every parent runs. */
TEST_F(opencl_device_queue, parents_enqueued_from_several_threads_all_get_their_children)
{
    const char *source =
        "kernel void parent(global int *out, int base) {\n"
        "  queue_t q = get_default_queue();\n"
        "  for (int c = 0; c < 8; ++c)\n"
        "    if (c % 2)\n"
        "      enqueue_kernel(q, CLK_ENQUEUE_FLAGS_NO_WAIT, ndrange_1D(1), ^{ out[base + c] = base + c; });\n"
        "    else\n"
        "      enqueue_kernel(q, CLK_ENQUEUE_FLAGS_NO_WAIT, ndrange_1D(1), ^{ out[base + c] = -(base + c); });\n"
        "}\n";
    prepare(source, "parent");
    if (HasFatalFailure())
        return;
    const int threads = 4, rounds = 3;
    std::vector<cl_int> host(threads * rounds * 8, 0);
    cl_mem out = buffer_of(host.data(), host.size() * sizeof(cl_int));
    std::vector<cl_int> errors(threads, CL_SUCCESS);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            cl_int err = CL_SUCCESS;
            cl_command_queue q = clCreateCommandQueueWithProperties(context, device, nullptr, &err);
            cl_kernel k = err == CL_SUCCESS ? clCreateKernel(program, "parent", &err) : nullptr;
            for (int r = 0; err == CL_SUCCESS && r < rounds; ++r) {
                const cl_int base = (t * rounds + r) * 8;
                const size_t one = 1;
                err = clSetKernelArg(k, 0, sizeof(cl_mem), &out);
                if (err == CL_SUCCESS)
                    err = clSetKernelArg(k, 1, sizeof(base), &base);
                if (err == CL_SUCCESS)
                    err = clEnqueueNDRangeKernel(q, k, 1, nullptr, &one, &one, 0, nullptr, nullptr);
            }
            if (err == CL_SUCCESS)
                err = clFinish(q);
            errors[t] = err;
            if (k)
                clReleaseKernel(k);
            if (q)
                clReleaseCommandQueue(q);
        });
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(errors, std::vector<cl_int>(threads, CL_SUCCESS));
    read(out, host.data(), host.size() * sizeof(cl_int));
    for (int i = 0; i < (int)host.size(); ++i)
        EXPECT_EQ(host[i], i % 2 ? i : -i) << i;
}

/* An enqueue refused for an unset argument lets go of nothing it did not
 * take: the context's printf ring and event buffer keep their references
 * (each was released once more before, and freed while still in use). */
TEST_F(opencl_device_queue, a_refused_enqueue_leaves_the_rings_and_event_buffer_alone)
{
    const char *source =
        "kernel void parent(global int *out, global int *more) {\n"
        "  clk_event_t e = create_user_event();\n"
        "  out[0] = is_valid_event(e) + more[0];\n"
        "  release_event(e);\n"
        "  printf(\"%d\\n\", out[0]);\n"
        "  enqueue_kernel(get_default_queue(), CLK_ENQUEUE_FLAGS_NO_WAIT, ndrange_1D(1), ^{ out[1] = 3; });\n"
        "}\n";
    prepare(source, "parent");
    if (HasFatalFailure())
        return;
    std::vector<cl_int> host(2, 1);
    cl_mem out = buffer_of(host.data(), host.size() * sizeof(cl_int));
    cl_mem more = buffer_of(host.data(), sizeof(cl_int));
    /* The second argument is not set yet. */
    ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &out), CL_SUCCESS);
    const size_t one = 1;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &one, nullptr, 0, nullptr, nullptr),
                  CL_INVALID_KERNEL_ARGS);
    /* Made by the refused enqueues; the context's reference is the only
     * one left. */
    zcl_context *c = zcl_context_from(context);
    zcl_device *d = zcl_queue_of(queue)->device;
    zcl_mem *ring = zcl_printf_buffer_get(c, d);
    zcl_mem *events = zcl_event_buffer_get(c, d);
    ASSERT_NE(ring, nullptr);
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(ring->header.ref.count, 1u);
    EXPECT_EQ(events->header.ref.count, 1u);
    ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &more), CL_SUCCESS);
    ASSERT_EQ(launch(1, out, nullptr), CL_SUCCESS);
    read(out, host.data(), host.size() * sizeof(cl_int));
    EXPECT_EQ(host, (std::vector<cl_int>{ 2, 3 }));
}

/* Launches the library refuses return CLK_ENQUEUE_FAILURE and hand the
 * runtime nothing: a queue full of requests, and a kernel without a
 * default device queue. */
TEST_F(opencl_device_queue, launches_that_cannot_be_queued_are_refused_in_the_kernel)
{
    const char *source =
        "kernel void parent(global int *out) {\n"
        "  queue_t q = get_default_queue();\n"
        "  int refused = 0;\n"
        "  for (int c = 0; c < 12; ++c)\n"
        "    if (enqueue_kernel(q, CLK_ENQUEUE_FLAGS_NO_WAIT, ndrange_1D(1), ^{ out[c] = 5; }) != CLK_SUCCESS)\n"
        "      ++refused;\n"
        "  out[12] = refused;\n"
        "}\n";
    cl_int err = 1;
    /* Room for ten requests after the header. */
    const cl_uint size = (cl_uint)(sizeof(zcl_gpu_queue_header) + 10 * sizeof(zcl_gpu_queue_request));
    ASSERT_NE(device_queue(CL_QUEUE_ON_DEVICE_DEFAULT, size, &err), nullptr) << err;
    std::string log;
    ASSERT_TRUE(make_kernel(source, "parent", "-cl-std=CL2.0", log)) << log;
    std::vector<cl_int> host(13, -1);
    cl_mem out = buffer_of(host.data(), host.size() * sizeof(cl_int));
    /* Once everything has run the queue's room serves again. */
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::fill(host.begin(), host.end(), -1);
        ASSERT_EQ(clEnqueueWriteBuffer(queue, out, CL_TRUE, 0, host.size() * sizeof(cl_int), host.data(), 0, nullptr,
                                       nullptr),
                  CL_SUCCESS);
        ASSERT_EQ(launch(1, out, nullptr), CL_SUCCESS);
        read(out, host.data(), host.size() * sizeof(cl_int));
        for (int c = 0; c < 10; ++c)
            EXPECT_EQ(host[c], 5) << c;
        EXPECT_EQ(host[10], -1);
        EXPECT_EQ(host[11], -1);
        EXPECT_EQ(host[12], 2);
    }

    /* Without a default device queue get_default_queue gives none. */
    for (cl_command_queue d : device_queues) {
        EXPECT_EQ(clReleaseCommandQueue(d), CL_SUCCESS);
    }
    device_queues.clear();
    std::fill(host.begin(), host.end(), -1);
    cl_mem again = buffer_of(host.data(), host.size() * sizeof(cl_int));
    ASSERT_EQ(launch(1, again, nullptr), CL_SUCCESS);
    read(again, host.data(), host.size() * sizeof(cl_int));
    EXPECT_EQ(host[0], -1);
    EXPECT_EQ(host[12], 12);
}

/* Requests are GPU memory: written here by hand into the queue's storage
 * for a command made by hand, each bad one is consumed and fails its
 * owner with CL_OUT_OF_RESOURCES while the good ones still launch; an end
 * index off a request boundary is not read at all. */
TEST_F(opencl_device_queue, bad_requests_fail_their_owner_and_the_rest_still_run)
{
    const char *source = "kernel void parent(global int *out) { out[0] = 1; }\n"
                         "kernel void child(global int *block) { if (block[1] == 7) block[2] = 1; }\n";
    prepare(source, "parent");
    if (HasFatalFailure())
        return;
    zcl_command_queue *host = zcl_queue_from(zcl_class_from_handle(queue, ZCL_TAG_QUEUE));
    zcl_command_queue *dq = zcl_queue_from(zcl_class_from_handle(device_queues[0], ZCL_TAG_QUEUE));
    zcl_mem *storage = static_cast<zcl_mem *>(dq->device_queue);
    zcl_mem_backing *backing = zcl_mem_get_backing(storage, dq->device, nullptr);
    ASSERT_NE(backing, nullptr);
    uint8_t *bytes = static_cast<uint8_t *>(backing->ops->cpu_address(backing));
    zcl_context *c = zcl_context_from(context);
    zcl_queue_ops *ops = zcl_queue_ops_current();

    struct run_case {
        const char *what;
        std::vector<const char *> names; /* one request per name; "" a bad one */
        uint32_t end_shift;              /* added to the end index */
        cl_int status;
        uint32_t children;
    };
    const run_case cases[] = {
        { "two good requests for one name", { "child", "child" }, 0, CL_COMPLETE, 2 },
        { "a missing kernel between good ones", { "child", "no_such_kernel", "child" }, 0, CL_OUT_OF_RESOURCES, 2 },
        { "bad fields", { "", "child" }, 0, CL_OUT_OF_RESOURCES, 1 },
        /* Last: its request is never read. */
        { "an end off a request boundary", { "child" }, 4, CL_OUT_OF_RESOURCES, 0 },
    };
    for (const run_case &rc : cases) {
        SCOPED_TRACE(rc.what);
        /* Each case's commands are done before the next: the queue's room
         * is used again from its start. */
        uint32_t written = 0;
        zcl_command *k = nullptr;
        zcl_event *event = nullptr;
        ASSERT_NO_FATAL_FAILURE(hand_made_owner(host, &k, &event));

        for (size_t i = 0; i < rc.names.size(); ++i) {
            zcl_gpu_queue_request r;
            memset(&r, 0, sizeof(r));
            strncpy(r.name, rc.names[i], sizeof(r.name) - 1);
            r.ndrange.work_dim = rc.names[i][0] ? 1 : 4;
            r.ndrange.global_work_size[0] = r.ndrange.global_work_size[1] = r.ndrange.global_work_size[2] = 1;
            r.queue = (uint64_t)(uintptr_t)dq;
            r.owner_payload = (uint64_t)(uintptr_t)k;
            memcpy(bytes + sizeof(zcl_gpu_queue_header) + written, &r, sizeof(r));
            written += sizeof(r);
        }
        zcl_backing_sync_to_gpu(backing, 0, storage->size);
        zcl_mem_backing *word = zcl_mem_get_backing(k->dq_counter, dq->device, nullptr);
        const uint32_t end = written + rc.end_shift;
        memcpy(word->ops->cpu_address(word), &end, sizeof(end));
        zcl_backing_sync_to_gpu(word, 0, sizeof(end));

        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
        zcl_device_enqueue_service(k);
        zcl_cmar_event_holder *linked = event->linked;
        const int32_t waited = ops->vt->wait(ops, c->cctx, 1, &linked);
        EXPECT_EQ(ops->vt->get_status(ops, linked), rc.status) << waited;
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
        EXPECT_EQ(after.modelled - before.modelled, rc.children);
        EXPECT_EQ(after.unmodelled, before.unmodelled);
        zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
    }
}

/* Events records are GPU memory too: written here by hand after their
 * requests, each that the library would not write fails its owner, a
 * wait for a failed event runs nothing and fails only the request's own
 * event, a wait for completed events launches the child (whose event the
 * runtime completes after it) and a marker completes its event. */
TEST_F(opencl_device_queue, events_records_are_checked_and_their_events_completed)
{
    const char *source = "kernel void parent(global int *out) { out[0] = 1; }\n"
                         "kernel void child(global int *block) { if (block[1] == 7) block[2] = 1; }\n";
    prepare(source, "parent");
    if (HasFatalFailure())
        return;
    zcl_command_queue *host = zcl_queue_from(zcl_class_from_handle(queue, ZCL_TAG_QUEUE));
    zcl_command_queue *dq = zcl_queue_from(zcl_class_from_handle(device_queues[0], ZCL_TAG_QUEUE));
    zcl_mem *storage = static_cast<zcl_mem *>(dq->device_queue);
    zcl_mem_backing *backing = zcl_mem_get_backing(storage, dq->device, nullptr);
    ASSERT_NE(backing, nullptr);
    uint8_t *bytes = static_cast<uint8_t *>(backing->ops->cpu_address(backing));
    zcl_context *c = zcl_context_from(context);
    zcl_queue_ops *ops = zcl_queue_ops_current();

    /* Three events of the device's buffer: completed, failed, and the
     * request's own. */
    zcl_mem *events = zcl_event_buffer_get(c, dq->device);
    ASSERT_NE(events, nullptr);
    zcl_mem_backing *event_backing = zcl_mem_get_backing(events, dq->device, nullptr);
    uint8_t *event_bytes = static_cast<uint8_t *>(event_backing->ops->cpu_address(event_backing));
    zcl_gpu_event_header header;
    memcpy(&header, event_bytes, sizeof(header));
    EXPECT_EQ(header.last_event - header.first_event, ZCL_GPU_EVENT_AREA);
    EXPECT_EQ(header.next_unused, header.first_event);
    zcl_gpu_device_figures figures;
    memcpy(&figures, event_bytes + sizeof(header) + ZCL_GPU_EVENT_AREA, sizeof(figures));
    EXPECT_EQ(figures.preferred_multiple, ZCL_PREFERRED_WORK_GROUP_MULTIPLE);
    EXPECT_GT(figures.max_work_group_size, 0u);
    enum { done_event, failed_event, own_event };
    auto event_at = [&](int i) {
        return reinterpret_cast<zcl_gpu_device_event *>(event_bytes + sizeof(header) +
                                                        i * sizeof(zcl_gpu_device_event));
    };
    auto address_of = [&](int i) { return header.first_event + i * sizeof(zcl_gpu_device_event); };
    auto make_event = [&](int i, int32_t status, uint32_t kind) {
        zcl_gpu_device_event *e = event_at(i);
        memset(e, 0, sizeof(*e));
        e->refs = 1;
        e->status = status;
        e->kind = kind;
        e->generation = 3;
    };

    struct run_case {
        const char *what;
        uint32_t magic;
        bool events_record;    /* an events record follows */
        uint32_t wait_count;
        uint64_t wait_event;   /* every wait entry's event; 0: the completed one */
        int32_t wait_status;   /* the status of that event */
        cl_int owner_status;
        uint32_t children;
        int32_t own_status;    /* the request's own event afterwards */
    };
    const uint64_t no_event = 8;
    const run_case cases[] = {
        { "a launch waiting for completed events", ZCL_GPU_REQUEST_EVENTS, true, 3, 0, CL_COMPLETE, CL_COMPLETE, 1,
          CL_COMPLETE },
        { "a marker", ZCL_GPU_REQUEST_MARKER, true, 1, 0, CL_COMPLETE, CL_COMPLETE, 0, CL_COMPLETE },
        { "a wait for a failed event", ZCL_GPU_REQUEST_EVENTS, true, 1, 0, -5, CL_COMPLETE, 0,
          CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST },
        { "a wait for no event", ZCL_GPU_REQUEST_EVENTS, true, 1, no_event, 0, CL_OUT_OF_RESOURCES, 0,
          CL_OUT_OF_RESOURCES },
        { "a wait list past the limit", ZCL_GPU_REQUEST_EVENTS, true, ZCL_GPU_MAX_WAIT + 1, 0, CL_COMPLETE,
          CL_OUT_OF_RESOURCES, 0, CL_SUBMITTED },
        /* Last: the end index stops at the request. */
        { "an events record cut off", ZCL_GPU_REQUEST_EVENTS, false, 1, 0, CL_COMPLETE, CL_OUT_OF_RESOURCES, 0,
          CL_SUBMITTED },
    };
    for (const run_case &rc : cases) {
        SCOPED_TRACE(rc.what);
        /* Each case's commands are done before the next: the queue's room
         * is used again from its start. */
        uint32_t written = 0;
        make_event(done_event, CL_COMPLETE, ZCL_GPU_EVENT_USER);
        make_event(failed_event, rc.wait_status, ZCL_GPU_EVENT_USER);
        make_event(own_event, CL_SUBMITTED, ZCL_GPU_EVENT_KERNEL);
        zcl_backing_sync_to_gpu(event_backing, 0, sizeof(header) + 3 * sizeof(zcl_gpu_device_event));

        zcl_command *k = nullptr;
        zcl_event *event = nullptr;
        ASSERT_NO_FATAL_FAILURE(hand_made_owner(host, &k, &event));

        zcl_gpu_queue_request r;
        memset(&r, 0, sizeof(r));
        strncpy(r.name, "child", sizeof(r.name) - 1);
        r.ndrange.work_dim = 1;
        r.ndrange.global_work_size[0] = r.ndrange.global_work_size[1] = r.ndrange.global_work_size[2] = 1;
        r.queue = (uint64_t)(uintptr_t)dq;
        r.owner_payload = (uint64_t)(uintptr_t)k;
        r.magic = rc.magic;
        memcpy(bytes + sizeof(zcl_gpu_queue_header) + written, &r, sizeof(r));
        written += sizeof(r);
        zcl_gpu_request_events e;
        memset(&e, 0, sizeof(e));
        e.magic = ZCL_GPU_EVENTS_MAGIC;
        e.wait_count = rc.wait_count;
        e.event = address_of(own_event);
        e.generation = 3;
        for (uint32_t i = 0; i < rc.wait_count && i < ZCL_GPU_MAX_WAIT; ++i) {
            const bool failing = rc.wait_status != CL_COMPLETE || rc.wait_event;
            e.wait[i].event = rc.wait_event ? rc.wait_event : address_of(failing && i == 0 ? failed_event : done_event);
            e.wait[i].generation = 3;
        }
        /* A wait for an event made again since (its generation moved on)
         * has completed. */
        if (rc.wait_count > 1) {
            e.wait[1].event = address_of(own_event + 1);
            e.wait[1].generation = 2;
            make_event(own_event + 1, CL_SUBMITTED, ZCL_GPU_EVENT_USER);
            zcl_backing_sync_to_gpu(event_backing, 0, sizeof(header) + 4 * sizeof(zcl_gpu_device_event));
        }
        if (rc.events_record) {
            memcpy(bytes + sizeof(zcl_gpu_queue_header) + written, &e, sizeof(e));
            written += sizeof(e);
        }
        zcl_backing_sync_to_gpu(backing, 0, storage->size);
        zcl_mem_backing *word = zcl_mem_get_backing(k->dq_counter, dq->device, nullptr);
        memcpy(word->ops->cpu_address(word), &written, sizeof(written));
        zcl_backing_sync_to_gpu(word, 0, sizeof(written));

        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
        zcl_device_enqueue_service(k);
        zcl_cmar_event_holder *linked = event->linked;
        const int32_t waited = ops->vt->wait(ops, c->cctx, 1, &linked);
        EXPECT_EQ(ops->vt->get_status(ops, linked), rc.owner_status) << waited;
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
        EXPECT_EQ(after.modelled - before.modelled, rc.children);
        EXPECT_EQ(after.unmodelled, before.unmodelled);
        zcl_backing_sync_to_cpu(event_backing, 0, sizeof(header) + 3 * sizeof(zcl_gpu_device_event));
        EXPECT_EQ(event_at(own_event)->status, rc.own_status);
        zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
    }
}

} // namespace
