/* Draw resource lists and the CPU waits on a resource's tracker: the two
 * sides of ordering GPU work against CPU access to the same memory. */
#include "gles/src/zuno_gles_buffer_priv.h"

void gles_draw_request_init(gles_draw_request *request)
{
    request->capacities[GLES_RESOURCE_READ] = GLES_READ_LIST_CAPACITY;
    request->capacities[GLES_RESOURCE_WRITE] = GLES_WRITE_LIST_CAPACITY;
    /* The memory may be fresh: nothing in it is a reference to release. */
    request->extra_count = 0;
    gles_draw_request_reset(request);
}

void gles_draw_request_reset(gles_draw_request *request)
{
    request->counts[GLES_RESOURCE_READ] = 0;
    request->counts[GLES_RESOURCE_WRITE] = 0;
    for (uint32_t i = 0; i < request->extra_count; ++i)
        cutils_refcount_release(request->extra[i]);
    request->extra_count = 0;
    request->flags = 0;
}

int gles_draw_request_keep(gles_draw_request *request, cutils_refcount *object)
{
    for (uint32_t i = 0; i < request->extra_count; ++i)
        if (request->extra[i] == object)
            return 1;
    if (request->extra_count >= GLES_EXTRA_LIST_CAPACITY)
        return 0;
    cutils_refcount_retain(object);
    request->extra[request->extra_count++] = object;
    return 1;
}

int gles_resource_list_add(gles_draw_request *request, uint32_t selector, uint32_t list,
                           cobj_surface_instance *instance, cdeps_tracker *tracker)
{
    if (list > GLES_RESOURCE_WRITE)
        return 1;
    gles_resource_entry *entries = list == GLES_RESOURCE_READ ? request->reads : request->writes;
    uint32_t &count = request->counts[list];
    /* A resource met again right away (one buffer behind several
     * attributes) costs one entry; interleaved repeats are the frame
     * manager's to fold. */
    if (count != 0) {
        const gles_resource_entry &last = entries[count - 1];
        if (last.instance == instance && last.tracker == tracker && last.selector == selector)
            return 1;
    }
    if (count >= request->capacities[list])
        return 0;
    entries[count++] = { instance, tracker, selector };
    return 1;
}

/* The buffer's storage joins a list unless a live mapping forbids it. */
static int glesp_buffer_add(gles_buffer_instance *instance, gles_draw_request *request, uint32_t selector,
                            uint32_t list)
{
    gles_context *ctx = instance->base.ctx;
    if (!instance->storage)
        return 1;
    if (instance->mapped && !(instance->storage_flags & GL_MAP_PERSISTENT_BIT_EXT)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_MAPPED);
        return 0;
    }
    if (!gles_resource_list_add(request, selector, list, instance->storage, &instance->tracker)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    return 1;
}

int gles_buffer_track_read(gles_buffer_instance *instance, gles_draw_request *request, uint32_t selector,
                           uint32_t list)
{
    return glesp_buffer_add(instance, request, selector, list);
}

int gles_buffer_track_write(gles_draw_request *request, gles_buffer_instance *instance, uint32_t selector)
{
    if (!gles_buffer_prepare_gpu_write(instance))
        return 0;
    return glesp_buffer_add(instance, request, selector, GLES_RESOURCE_WRITE);
}

int gles_tracker_wait_all(gles_context *ctx, cdeps_tracker *tracker)
{
    ZUNO_UNUSED(ctx);
    int status = cdeps_tracker_prepare_cpu_access(tracker, nullptr);
    return status != 0 ? status : cdeps_tracker_wait_all(tracker);
}

int gles_tracker_wait_writes(gles_context *ctx, cdeps_tracker *tracker)
{
    ZUNO_UNUSED(ctx);
    int status = cdeps_tracker_flush_for_frame_manager(tracker, nullptr);
    return status != 0 ? status : cdeps_tracker_wait_writers(tracker, nullptr);
}

namespace {

/* The walk meets only writers still running; it drops those that ended. */
int glesp_track_running_writer(cdeps_access_entry *entry, void *data)
{
    return gles_context_track_event(static_cast<gles_context *>(data), entry->event);
}

} // namespace

int gles_tracker_wait_rendered(gles_context *ctx, cdeps_tracker *tracker)
{
    int status = cdeps_tracker_flush_for_frame_manager(tracker, nullptr);
    if (status == 0)
        status = cdeps_tracker_for_each_writer(tracker, glesp_track_running_writer, ctx);
    if (status != 0)
        return status;
    /* A writer that failed left the target as its batch left it; that
     * failure is the batch's, not the read's. */
    cdeps_tracker_wait_writers(tracker, nullptr);
    return 0;
}
