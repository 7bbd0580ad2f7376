/* Device-side enqueue on the simulated GPU. The service launching 1,000
 * one-item children from requests in the on-device queue (written here,
 * as a kernel would, for a command made here) and the wait for their
 * parent, beside 1,000 clEnqueueNDRangeKernel calls of the same kernel
 * from the host and the wait for the last, in the same run: the service
 * should cost no more than the host's enqueues (at most 1x). Also timed,
 * with no peer: a kernel that writes the 1,000 requests itself with
 * enqueue_kernel (the simulated GPU running the library's code). */
#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"
#include "platform/sim/zuno_sim.h"

#include <CL/cl.h>
#include <string.h>

#include <vector>

namespace {

// Sets up one context, a host queue, a default on-device queue and four kernels' worth of shared
// state in globals, then times several ways of getting 1,000 one-item kernels to run. main calls
// bench_prepare before the benchmarks, which use those globals without checking them. The
// benchmarks that run child or parent prove their work through bench_children_ran, which also
// resets the shared buffer for the next iteration. The service benchmark goes below the OpenCL
// API, forges the state a launching kernel would leave behind, and proves its work by counting
// simulated jobs. bench_baseline then ties the service to its host-side peer for the report.
const int bench_children = 1000;

cl_device_id bench_device;
cl_context bench_context;
cl_command_queue bench_queue;
cl_command_queue bench_device_queue;
cl_program bench_program;
cl_kernel bench_parent;
cl_kernel bench_child;
cl_kernel bench_from_request;
cl_mem bench_buffer;
cl_mem bench_block;

// Stops early where a later step would need the missing object, and leaves the other handles to
// one joint test at the end. The err values can be ignored because an OpenCL create call returns
// null on failure.
bool bench_prepare()
{
    cl_int err = clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &bench_device, nullptr);
    bench_context = err == CL_SUCCESS ? clCreateContext(nullptr, 1, &bench_device, nullptr, nullptr, &err) : nullptr;
    if (!bench_context)
        return false;
    bench_queue = clCreateCommandQueueWithProperties(bench_context, bench_device, nullptr, &err);
    // The list is pairs closed by a zero. OpenCL requires an on-device queue to be out of order as
    // well, and the DEFAULT flag is what lets get_default_queue() in the parent kernel find this
    // one.
    const cl_queue_properties on_device[] = { CL_QUEUE_PROPERTIES,
                                              CL_QUEUE_ON_DEVICE | CL_QUEUE_ON_DEVICE_DEFAULT |
                                                  CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE,
                                              0 };
    bench_device_queue = clCreateCommandQueueWithProperties(bench_context, bench_device, on_device, &err);
    /* The child does what each launched block does: one store. */
    const char *source =
        "kernel void parent(global int *out, int n) {\n"
        "  queue_t q = get_default_queue();\n"
        "  for (int c = 0; c < n; ++c)\n"
        "    enqueue_kernel(q, CLK_ENQUEUE_FLAGS_NO_WAIT, ndrange_1D(1), ^{ out[c] = c; });\n"
        "}\n"
        "kernel void child(global int *out, int c) { out[c] = c; }\n"
        "kernel void from_request(global int *block) { block[2] = block[1]; }\n";
    bench_program = clCreateProgramWithSource(bench_context, 1, &source, nullptr, &err);
    // Blocks, queue_t and enqueue_kernel belong to OpenCL C 2.0, so the parent does not build
    // without the -cl-std option.
    if (!bench_queue || !bench_device_queue || !bench_program ||
        clBuildProgram(bench_program, 0, nullptr, "-cl-std=CL2.0", nullptr, nullptr) != CL_SUCCESS)
        return false;
    bench_parent = clCreateKernel(bench_program, "parent", &err);
    bench_child = clCreateKernel(bench_program, "child", &err);
    bench_from_request = clCreateKernel(bench_program, "from_request", &err);
    // from_request reads block[1] and writes block[2], which are bytes 4 to 11 of this buffer.
    bench_block = clCreateBuffer(bench_context, CL_MEM_READ_WRITE, 128, nullptr, &err);
    bench_buffer = clCreateBuffer(bench_context, CL_MEM_READ_WRITE, bench_children * sizeof(cl_int), nullptr, &err);
    // clSetKernelArg copies the value, so n may be a local. Argument 1 of the child stays unset
    // here; BM_host_enqueues_1000 sets it before each enqueue.
    const int n = bench_children;
    return bench_parent && bench_child && bench_buffer && bench_from_request && bench_block &&
           clSetKernelArg(bench_from_request, 0, sizeof(cl_mem), &bench_block) == CL_SUCCESS &&
           clSetKernelArg(bench_parent, 0, sizeof(cl_mem), &bench_buffer) == CL_SUCCESS &&
           clSetKernelArg(bench_parent, 1, sizeof(n), &n) == CL_SUCCESS &&
           clSetKernelArg(bench_child, 0, sizeof(cl_mem), &bench_buffer) == CL_SUCCESS;
}

// The descriptor selects whose job counts the simulator reports in BM_service_launches_1000.
int bench_fd()
{
    return zcl_context_from(bench_context)->cctx->base.fd;
}

/* Every child ran: each slot holds its index. */
bool bench_children_ran()
{
    // Starts at -1, which is no slot's index, so a slot the read left alone fails the comparison.
    std::vector<cl_int> host(bench_children, -1);
    if (clEnqueueReadBuffer(bench_queue, bench_buffer, CL_TRUE, 0, host.size() * sizeof(cl_int), host.data(), 0,
                            nullptr, nullptr) != CL_SUCCESS)
        return false;
    for (int c = 0; c < bench_children; ++c)
        if (host[c] != c)
            return false;
    // Without this refill the next iteration would find this one's indices and pass even if none
    // of its children ran. The clFinish completes the fill while the caller still has the timer
    // paused, so its cost does not leak into the next measurement.
    const cl_int minus_one = -1;
    return clEnqueueFillBuffer(bench_queue, bench_buffer, &minus_one, sizeof(minus_one), 0,
                               host.size() * sizeof(cl_int), 0, nullptr, nullptr) == CL_SUCCESS &&
           clFinish(bench_queue) == CL_SUCCESS;
}

// Changing argument 1 between enqueues needs no wait, because an enqueue captures the argument
// values of that moment: the launch made with c = 7 stores 7 in out[7] however late it runs.
void BM_host_enqueues_1000(benchmark::State &state)
{
    const size_t one = 1;
    for (auto _ : state) {
        for (int c = 0; c < bench_children; ++c)
            if (clSetKernelArg(bench_child, 1, sizeof(c), &c) != CL_SUCCESS ||
                clEnqueueNDRangeKernel(bench_queue, bench_child, 1, nullptr, &one, &one, 0, nullptr, nullptr) !=
                    CL_SUCCESS) {
                state.SkipWithError("the enqueue failed");
                return;
            }
        // One wait for the whole batch, so an iteration is 1,000 enqueues plus a single finish.
        if (clFinish(bench_queue) != CL_SUCCESS) {
            state.SkipWithError("the wait failed");
            return;
        }
        state.PauseTiming();
        const bool ran = bench_children_ran();
        state.ResumeTiming();
        if (!ran) {
            state.SkipWithError("a kernel did not run");
            return;
        }
    }
}
BENCHMARK(BM_host_enqueues_1000)->Unit(benchmark::kMillisecond)->UseRealTime();

/* The peer of the service: the host enqueues the kernel the requests
 * name, with a block of the same size. */
void BM_host_enqueues_1000_of_the_requested_kernel(benchmark::State &state)
{
    // The kernel's only argument was set in bench_prepare, so the loop times enqueues alone, with
    // no clSetKernelArg among them.
    const size_t one = 1;
    for (auto _ : state) {
        for (int c = 0; c < bench_children; ++c)
            if (clEnqueueNDRangeKernel(bench_queue, bench_from_request, 1, nullptr, &one, &one, 0, nullptr,
                                       nullptr) != CL_SUCCESS) {
                state.SkipWithError("the enqueue failed");
                return;
            }
        if (clFinish(bench_queue) != CL_SUCCESS) {
            state.SkipWithError("the wait failed");
            return;
        }
    }
}
BENCHMARK(BM_host_enqueues_1000_of_the_requested_kernel)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration makes a fresh command for the parent kernel without running it, fills the
// on-device queue with requests in its name, and calls the service directly. The timer is paused
// during the setup, so only the service call and the wait for the command's event are measured.
void BM_service_launches_1000(benchmark::State &state)
{
    zcl_command_queue *host = zcl_queue_from(zcl_class_from_handle(bench_queue, ZCL_TAG_QUEUE));
    zcl_command_queue *dq = zcl_queue_from(zcl_class_from_handle(bench_device_queue, ZCL_TAG_QUEUE));
    zcl_mem *storage = static_cast<zcl_mem *>(dq->device_queue);
    zcl_mem_backing *backing = zcl_mem_get_backing(storage, dq->device, nullptr);
    uint8_t *bytes = static_cast<uint8_t *>(backing->ops->cpu_address(backing));
    zcl_context *c = zcl_context_from(bench_context);
    zcl_queue_ops *ops = zcl_queue_ops_current();
    // Size of the requests in bytes, without the header. It serves twice: header plus end must fit
    // in the queue's storage, and end is later stored as the command's counter.
    const uint32_t end = bench_children * (uint32_t)sizeof(zcl_gpu_queue_request);
    if (sizeof(zcl_gpu_queue_header) + end > storage->size) {
        state.SkipWithError("the on-device queue is too small");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        zcl_command *k = nullptr;
        uint32_t status = 1;
        if (zcl_command_create(c, zcl_kernel_of(bench_parent), 1, &k) != ZCL_OK) {
            state.SkipWithError("no command");
            return;
        }
        k->outstanding = 1;
        k->queue = host;
        zcl_event *event = zcl_event_alloc(c, 0);
        if (!zcl_device_enqueue_prepare(host, k, &status) || !event) {
            state.SkipWithError("no command");
            return;
        }
        // The event starts at CL_SUBMITTED, so the CL_COMPLETE tested after the wait must have
        // been set after this point.
        event->linked = ops->vt->create_user_event(ops, c->cctx);
        ops->vt->set_user_status(ops, event->linked, CL_SUBMITTED);
        k->event = event;
        // This extra reference keeps the event, and the linked event read through it, usable after
        // the command completes. The release after the status check pairs with it.
        zcl_header_retain(&event->header, ZCL_ERR_INVALID_EVENT);
        zcl_gpu_queue_request r;
        // Zeroing first gives the fields not set below a known value. It also terminates the name,
        // since strncpy is told to leave the last byte alone.
        memset(&r, 0, sizeof(r));
        strncpy(r.name, "from_request", sizeof(r.name) - 1);
        r.ndrange.work_dim = 1;
        r.ndrange.global_work_size[0] = r.ndrange.global_work_size[1] = r.ndrange.global_work_size[2] = 1;
        // The queue and the command travel as 64-bit integers. The owner is this iteration's new
        // command, which is why the requests must be written again every time.
        r.queue = (uint64_t)(uintptr_t)dq;
        r.owner_payload = (uint64_t)(uintptr_t)k;
        // The same request 1,000 times, packed right behind the header: number i starts at header
        // + i * sizeof(r), and the last one stops at header + end.
        for (int i = 0; i < bench_children; ++i)
            memcpy(bytes + sizeof(zcl_gpu_queue_header) + i * sizeof(r), &r, sizeof(r));
        zcl_backing_sync_to_gpu(backing, 0, storage->size);
        // The counter is in bytes, not requests, so it gets end rather than 1,000. Both it and the
        // requests are written through CPU addresses and must be synced to the GPU before the
        // service runs.
        zcl_mem_backing *word = zcl_mem_get_backing(k->dq_counter, dq->device, nullptr);
        memcpy(word->ops->cpu_address(word), &end, sizeof(end));
        zcl_backing_sync_to_gpu(word, 0, sizeof(end));
        // All the children store to the same slot, so the buffer cannot tell how many ran. The
        // rise in modelled compute jobs can: it must be exactly 1,000, which catches a lost child
        // as well as one launched twice.
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(bench_fd(), ZUNO_SIM_JOB_COMPUTE);
        state.ResumeTiming();

        zcl_device_enqueue_service(k);
        zcl_cmar_event_holder *linked = event->linked;
        ops->vt->wait(ops, c->cctx, 1, &linked);

        state.PauseTiming();
        // The status has to be read before the release below gives up the reference that protects
        // the event.
        const bool done = ops->vt->get_status(ops, linked) == CL_COMPLETE;
        zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(bench_fd(), ZUNO_SIM_JOB_COMPUTE);
        state.ResumeTiming();
        if (!done || after.modelled - before.modelled != (uint64_t)bench_children) {
            state.SkipWithError("a child did not run");
            return;
        }
    }
}
BENCHMARK(BM_service_launches_1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The host enqueues only the parent. In OpenCL a parent is not complete until its children are, so
// clFinish on the host queue also covers the children, although they go to the on-device queue.
void BM_device_launches_1000(benchmark::State &state)
{
    const size_t one = 1;
    for (auto _ : state) {
        if (clEnqueueNDRangeKernel(bench_queue, bench_parent, 1, nullptr, &one, &one, 0, nullptr, nullptr) !=
                CL_SUCCESS ||
            clFinish(bench_queue) != CL_SUCCESS) {
            state.SkipWithError("the launching kernel failed");
            return;
        }
        state.PauseTiming();
        const bool ran = bench_children_ran();
        state.ResumeTiming();
        if (!ran) {
            state.SkipWithError("a child did not run");
            return;
        }
    }
}
BENCHMARK(BM_device_launches_1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// rfind at position 0 is a prefix test, needed because UseRealTime appends "/real_time" to the
// reported name. The returned peer must carry that suffix too. Other benchmarks get an empty name.
std::string bench_baseline(const std::string &name)
{
    if (name.rfind("BM_service_launches_1000", 0) == 0)
        return "BM_host_enqueues_1000_of_the_requested_kernel/real_time";
    return std::string();
}

} // namespace

// Initialize comes first because it takes the benchmark flags out of argv. The shared objects are
// released only after the last benchmark has run.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench_prepare()) {
        fprintf(stderr, "no OpenCL device or the kernels did not build\n");
        return 1;
    }
    bench_ratio_reporter reporter(bench_baseline, "the host's enqueues", 40, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    clReleaseMemObject(bench_block);
    clReleaseKernel(bench_from_request);
    clReleaseMemObject(bench_buffer);
    clReleaseKernel(bench_child);
    clReleaseKernel(bench_parent);
    clReleaseProgram(bench_program);
    clReleaseCommandQueue(bench_device_queue);
    clReleaseCommandQueue(bench_queue);
    clReleaseContext(bench_context);
    return 0;
}
