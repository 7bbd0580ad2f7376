/* GLES copy jobs: CPU copies between GLES resources ordered with the GPU
 * work that reads and writes them. One executor per common context, one
 * queue per GLES context; the copies run on the utility workers. */
#include <pthread.h>
#include <string.h>

#include "gles/dependency_tracker/src/zuno_cdeps_priv.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

/* The event status of a failed copy: -2 out of GPU memory, -1 out of CPU
 * memory, -3 a copy that failed otherwise (the context's event tracking
 * reports it as a failed execution). */
inline int32_t glesp_failure_status(int code)
{
    return code == 1 ? -2 : code == 2 ? -1 : -3;
}

/* A user event that is live and not yet complete or failed. */
inline bool glesp_event_pending(const cmar_event *event)
{
    return cdeps_event_live(event);
}

uint64_t glesp_copy_job_run(void *argument)
{
    gles_copy_job *job = static_cast<gles_copy_job *>(argument);
    int result = job->copy(job);
    if (glesp_event_pending(job->user_event))
        cmar_user_event_set_status(job->user_event, result == 0 ? 0 : glesp_failure_status(result));
    return reinterpret_cast<uintptr_t>(job);
}

int glesp_copy_executor_init(cctx_context *, void **, cmar_executor *)
{
    return 0;
}

void *glesp_copy_payload(void *payload)
{
    return payload;
}

uint8_t glesp_copy_process(cmar_executor *executor, cutils_dlist *ready)
{
    while (ready->first) {
        cmar_worker_slot *worker = cmar_worker_acquire(executor);
        if (!worker)
            return 1; /* called again when a worker is free */
        cmar_command *command = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(ready), cmar_command, link);
        gles_copy_job *job = static_cast<gles_copy_job *>(cmar_executor_payload(executor, command));
        job->worker = worker;
        cmar_command_set_running(command);
        cmar_worker_post(worker, glesp_copy_job_run, job, job->value);
    }
    return 0;
}

void glesp_copy_completion(cmar_executor *, uint64_t word)
{
    gles_copy_job *job = reinterpret_cast<gles_copy_job *>(static_cast<uintptr_t>(word));
    cmar_worker_release(job->worker);
    /* The command ends as its copy did. */
    int32_t status = cdeps_event_effective_status(job->user_event);
    cmar_command_complete(job->completion_event, status > 0 ? 0 : status);
    cmar_dependency_list_release(job->dependencies);
    if (glesp_event_pending(job->user_event) && cmar_event_get_status(job->user_event) == CMAR_EVENT_QUEUED)
        cmar_user_event_set_status(job->user_event, 0);
    cmar_event_release(job->user_event);
    cmar_event_release(job->completion_event);
    cmem_heap_free(job);
}

/* A failure after the user event may already be waited on: release its
 * waiters with an error. */
void glesp_fail_event(gles_copy_job *job, int code)
{
    cmar_dependency_list_release(job->dependencies);
    job->dependencies = nullptr;
    cmar_user_event_set_status(job->user_event, glesp_failure_status(code));
    cmar_event_release(job->completion_event);
    job->completion_event = nullptr;
}

int glesp_add_dependency(cdeps_access_entry *entry, void *data)
{
    return cmar_dependency_list_add(static_cast<cmar_dependency_list *>(data), entry->event, CMAR_DEP_ORDER);
}

} // namespace

int gles_copy_queue_init(gles_context *ctx)
{
    cctx_context *cctx = ctx->cctx;
    pthread_mutex_lock(&cctx->gles.mutex);
    if (!cctx->gles.copy_executor)
        cctx->gles.copy_executor =
            cmar_executor_create(cctx, glesp_copy_executor_init, nullptr, glesp_copy_process,
                                 glesp_copy_completion, nullptr, glesp_copy_payload, nullptr, nullptr);
    cmar_executor *executor = cctx->gles.copy_executor;
    pthread_mutex_unlock(&cctx->gles.mutex);
    if (!executor)
        return CMAR_ERROR_OUT_OF_MEMORY;
    ctx->copy_queue = cmar_queue_create(cctx, 1, nullptr);
    if (!ctx->copy_queue)
        return CMAR_ERROR_OUT_OF_MEMORY;
    /* A high-priority context (1) asks for real-time scheduling. */
    cmar_queue_set_realtime(ctx->copy_queue, ctx->priority);
    return 0;
}

void gles_copy_queue_term(gles_context *ctx)
{
    /* A job whose completion came after the executors went would never end
     * its command, and the back end would wait for it for ever. */
    if (ctx->copy_queue) {
        cmar_queue_finish(ctx->copy_queue);
        cmar_queue_release(ctx->copy_queue);
    }
    ctx->copy_queue = nullptr;
}

gles_copy_job *gles_copy_job_new(gles_context *ctx, size_t size, gles_copy_fn copy, uint32_t value)
{
    cmar_event *event = cmar_user_event_create(ctx->cctx);
    if (!event)
        return nullptr;
    if (size < sizeof(gles_copy_job))
        size = sizeof(gles_copy_job);
    gles_copy_job *job = static_cast<gles_copy_job *>(cmem_heap_alloc(ctx->heap, size));
    cmar_dependency_list *deps = job ? cmar_dependency_list_create(ctx->cctx) : nullptr;
    if (!deps) {
        cmem_heap_free(job);
        cmar_event_release(event);
        return nullptr;
    }
    memset(job, 0, size);
    job->dependencies = deps;
    job->user_event = event;
    job->copy = copy;
    job->value = value;
    return job;
}

int gles_copy_job_add_dependencies(cdeps_tracker *src, cdeps_tracker *dst, gles_copy_job *job)
{
    int status = 0;
    if (src) {
        status = cdeps_tracker_flush_for_frame_manager(src, nullptr);
        if (status == 0)
            status = cdeps_tracker_for_each_writer(src, glesp_add_dependency, job->dependencies);
        if (status == 0)
            status = cdeps_tracker_add_read(src, job->user_event, nullptr, CDEPS_KIND_OUTSIDE);
    }
    if (status == 0 && dst) {
        status = cdeps_tracker_prepare_cpu_access(dst, nullptr);
        if (status == 0)
            status = cdeps_tracker_for_each_access(dst, glesp_add_dependency, job->dependencies);
        if (status == 0)
            status = cdeps_tracker_reset(dst);
        if (status == 0)
            status = cdeps_tracker_add_write(dst, job->user_event, nullptr, CDEPS_KIND_OUTSIDE);
    }
    if (status != 0)
        glesp_fail_event(job, status);
    return status;
}

int gles_copy_job_submit(gles_context *ctx, gles_copy_job *job, uint32_t *submitted)
{
    cmar_event *event = job->user_event;
    cmar_event_retain(event);
    *submitted = 0;
    int status = cmar_enqueue_command(ctx->copy_queue, ctx->cctx->gles.copy_executor, job, job->dependencies,
                                      nullptr, nullptr, &job->completion_event);
    if (status != 0) {
        glesp_fail_event(job, status);
        cmar_event_release(event);
        return status;
    }
    /* From here the completion callback owns the job. */
    *submitted = 1;
    cmar_user_event_set_status(event, CMAR_EVENT_SUBMITTED);
    status = cmar_queue_flush(ctx->copy_queue);
    if (status != 0)
        cmar_user_event_set_status(event, glesp_failure_status(status));
    cmar_event_release(event);
    return status;
}

void gles_copy_job_delete(gles_copy_job *job)
{
    cmar_dependency_list_release(job->dependencies);
    if (glesp_event_pending(job->user_event) && cmar_event_get_status(job->user_event) == CMAR_EVENT_QUEUED)
        cmar_user_event_set_status(job->user_event, 0);
    cmar_event_release(job->user_event);
    cmar_event_release(job->completion_event);
    cmem_heap_free(job);
}
