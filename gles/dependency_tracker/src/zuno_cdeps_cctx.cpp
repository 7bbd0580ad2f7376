/* The CDEPS row of the common context (the trackers' block pool and heap,
 * and the copy service) and the copy service itself: surface-instance
 * copies ordered with the GPU work recorded in a tracker, run on the
 * utility workers. */
#include <string.h>

#include "gles/dependency_tracker/src/zuno_cdeps_priv.h"
#include "cutils/zuno_cutils_defs.h"
#include "gles/zuno_gles.h"
#include "surface/include/zuno_cobj_surface.h"

#define CDEPSP_CHANNEL CMEM_CHANNEL(26)

namespace {

struct cdepsp_copy_record {
    cobj_surface_instance *src;   /* retained */
    cobj_surface_instance *dst;   /* retained */
    cmar_dependency_list *deps;
    cmar_event *user_event;
    const cdeps_copy_region *region; /* &region_words, or null */
    cdeps_copy_region region_words;
    cmar_worker_slot *worker;
    cdeps_module_state *service;
};

inline int32_t cdepsp_failure_status(int code)
{
    return code == 1 ? -2 : -1;
}

void cdepsp_in_flight_put(cdeps_module_state *s)
{
    if (__atomic_sub_fetch(&s->in_flight, 1, __ATOMIC_ACQ_REL) == 0)
        osup_sync_object_set_and_broadcast(&s->idle);
}

/* Worker thread: the copy itself; its result completes the user event. */
uint64_t cdepsp_copy_job(void *argument)
{
    cdepsp_copy_record *r = static_cast<cdepsp_copy_record *>(argument);
    int status = cobj_surface_instance_copy_via_ops(r->src, r->dst, r->region);
    cmar_user_event_set_status(r->user_event, status == 0 ? 0 : cdepsp_failure_status(status));
    return reinterpret_cast<uintptr_t>(r);
}

int cdepsp_executor_init(cctx_context *, void **, cmar_executor *)
{
    return 0;
}

/* Back-end thread: hands each ready copy to a free worker. The command is
 * complete once handed over; the tracker's writers wait for the user event,
 * and teardown for the in-flight count, which counts the copy from its
 * enqueue. */
uint8_t cdepsp_service_process(cmar_executor *executor, cutils_dlist *ready)
{
    cdeps_module_state *s = static_cast<cdeps_module_state *>(cmar_executor_get_user_data(executor));
    while (ready->first) {
        cmar_worker_slot *worker = cmar_worker_acquire(executor);
        if (!worker)
            return 1;
        cmar_command *command = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(ready), cmar_command, link);
        cdepsp_copy_record *r = static_cast<cdepsp_copy_record *>(cmar_executor_payload(executor, command));
        r->service = s;
        r->worker = worker;
        cmar_worker_post(worker, cdepsp_copy_job, r, 0);
        cmar_command_complete(command->event, 0);
    }
    return 0;
}

void cdepsp_service_completion(cmar_executor *, uint64_t word)
{
    cdepsp_copy_record *r = reinterpret_cast<cdepsp_copy_record *>(static_cast<uintptr_t>(word));
    cdeps_module_state *s = r->service;
    cmar_worker_release(r->worker);
    cobj_surface_instance_release(r->src);
    cobj_surface_instance_release(r->dst);
    cmar_event_release(r->user_event);
    cmar_dependency_list_release(r->deps);
    cmem_heap_free(r);
    cdepsp_in_flight_put(s);
}

/* ---- Steps ---- */

int cdepsp_pool_init(cctx_context *ctx)
{
    return cmem_pool_init(&ctx->cdeps.pool, ctx, sizeof(cdeps_access_block), CDEPSP_CHANNEL) == 0;
}
void cdepsp_pool_term(cctx_context *ctx)
{
    cmem_pool_term(&ctx->cdeps.pool);
}

int cdepsp_heap_init(cctx_context *ctx)
{
    return cmem_heap_init(&ctx->cdeps.heap, ctx, 10, CDEPSP_CHANNEL) == 0;
}
void cdepsp_heap_term(cctx_context *ctx)
{
    cmem_heap_term(&ctx->cdeps.heap);
}

int cdepsp_sync_init(cctx_context *ctx)
{
    __atomic_store_n(&ctx->cdeps.in_flight, 1u, __ATOMIC_RELEASE);
    return osup_sync_object_init(&ctx->cdeps.idle) == 0;
}
void cdepsp_sync_term(cctx_context *ctx)
{
    osup_sync_object_term(&ctx->cdeps.idle);
}

int cdepsp_service_init(cctx_context *ctx)
{
    cdeps_module_state *s = &ctx->cdeps;
    /* Executors live until the command-marshalling teardown destroys them. */
    s->executor = cmar_executor_create(ctx, cdepsp_executor_init, nullptr, cdepsp_service_process,
                                       cdepsp_service_completion, nullptr, nullptr, nullptr, s);
    if (!s->executor)
        return 0;
    s->queue = cmar_queue_create(ctx, 0, nullptr);
    return s->queue != nullptr;
}
void cdepsp_service_term(cctx_context *ctx)
{
    cdeps_module_state *s = &ctx->cdeps;
    /* Every copy, queued or on a worker, holds the count above zero until
     * its completion has released its instances and freed its record. */
    cdepsp_in_flight_put(s);
    osup_sync_object_wait(&s->idle);
    if (s->queue)
        cmar_queue_release(s->queue);
    s->queue = nullptr;
    s->executor = nullptr;
}

const cctx_step cdepsp_steps[] = {
    { cdepsp_pool_init, cdepsp_pool_term },
    { cdepsp_heap_init, cdepsp_heap_term },
    { cdepsp_sync_init, cdepsp_sync_term },
    { cdepsp_service_init, cdepsp_service_term },
};

} // namespace

int cctxp_copy_queue_init_steps(cctx_context *ctx)
{
    return cctx_run_init_steps(ctx, cdepsp_steps, ARRAY_SIZE(cdepsp_steps));
}

void cctxp_copy_queue_term_steps(cctx_context *ctx)
{
    if (ctx)
        cctx_run_term_steps(ctx, cdepsp_steps, ARRAY_SIZE(cdepsp_steps));
}

int cdeps_cctx_init(cctx_context *ctx)
{
    return cctxp_copy_queue_init_steps(ctx);
}

void cdeps_cctx_term(cctx_context *ctx)
{
    cctxp_copy_queue_term_steps(ctx);
}

cmar_queue *cdeps_get_copy_queue(cctx_context *ctx)
{
    return ctx->cdeps.queue;
}

int cdepsp_fail_copy_step;

namespace {

/* Takes the armed failure of `step`, if any. */
bool cdepsp_copy_step_fails(int step)
{
    if (cdepsp_fail_copy_step != step)
        return false;
    cdepsp_fail_copy_step = 0;
    return true;
}

} // namespace

int cdeps_copy_instance(cctx_context *ctx, cobj_surface_instance *src, cobj_surface_instance *dst,
                        cmar_queue *queue, cdeps_tracker *tracker, const cdeps_copy_region *region)
{
    int queued = 0;
    return cdepsp_copy_instance(ctx, src, dst, queue, tracker, region, &queued);
}

int cdepsp_copy_instance(cctx_context *ctx, cobj_surface_instance *src, cobj_surface_instance *dst,
                         cmar_queue *queue, cdeps_tracker *tracker, const cdeps_copy_region *region,
                         int *queued)
{
    *queued = 0;
    cdeps_module_state *s = &ctx->cdeps;
    cdepsp_copy_record *r = cdepsp_copy_step_fails(1)
                                ? nullptr
                                : static_cast<cdepsp_copy_record *>(cmem_heap_alloc(&s->heap, sizeof(*r)));
    if (!r)
        return CMAR_ERROR_OUT_OF_MEMORY;
    memset(r, 0, sizeof(*r));
    if (region) {
        r->region_words = *region;
        r->region = &r->region_words;
    }
    r->user_event = cdepsp_copy_step_fails(2) ? nullptr : cmar_user_event_create(ctx);
    r->deps = r->user_event && !cdepsp_copy_step_fails(3) ? cmar_dependency_list_create(ctx) : nullptr;
    if (!r->deps) {
        cmar_event_release(r->user_event);
        cmem_heap_free(r);
        return CMAR_ERROR_OUT_OF_MEMORY;
    }
    cobj_surface_instance_retain(src);
    cobj_surface_instance_retain(dst);
    r->src = src;
    r->dst = dst;

    cmar_event *user_event = r->user_event;
    int status = 0;
    if (tracker)
        status = cdeps_tracker_begin_copy_write(tracker, r->deps, user_event);
    if (status == 0) {
        cmar_queue *q = queue ? queue : s->queue;
        /* Counted before the queue can run it: its completion drops it. */
        __atomic_add_fetch(&s->in_flight, 1, __ATOMIC_ACQ_REL);
        status = cmar_enqueue_command(q, s->executor, r, r->deps, nullptr, nullptr, nullptr);
        if (status != 0)
            cdepsp_in_flight_put(s);
        if (status != 0 && tracker)
            cdeps_tracker_abandon_copy_write(tracker, 1);
        if (status == 0) {
            /* The record belongs to the queue now: it may already be done.
             * The tracker's reference keeps the event for the commit. */
            int result = 0;
            *queued = 1;
            cmar_event_retain(user_event);
            if (tracker)
                result = cdeps_tracker_commit_copy_write(tracker, user_event);
            cmar_user_event_set_status(user_event, CMAR_EVENT_SUBMITTED);
            cmar_queue_flush(q);
            cmar_event_release(user_event);
            return result;
        }
    }
    cmar_user_event_set_status(user_event, cdepsp_failure_status(status));
    cobj_surface_instance_release(src);
    cobj_surface_instance_release(dst);
    cmar_event_release(user_event);
    cmar_dependency_list_release(r->deps);
    cmem_heap_free(r);
    return status;
}
