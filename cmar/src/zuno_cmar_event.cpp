/* Events (status, callbacks per level, waits), dependency lists, callback
 * lists and slot sets. */
#include <string.h>

#include "cmar/src/zuno_cmar_priv.h"

/* ---- Event records ---------------------------------------------------- */

static bool cmarp_entry_is_inline(const cmar_event *event, const cmar_callback_entry *entry)
{
    return entry >= &event->inline_callbacks[0] && entry < &event->inline_callbacks[CMAR_INLINE_CALLBACKS];
}

static void cmarp_free_entries(cmar_event *event, cutils_dlist *list)
{
    while (list->first) {
        cmar_callback_entry *entry = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(list), cmar_callback_entry, link);
        if (!cmarp_entry_is_inline(event, entry))
            cmem_heap_free(entry);
    }
}

static void cmarp_event_destroy(cutils_refcount *ref)
{
    cmar_event *event = CUTILS_CONTAINER_OF(ref, cmar_event, ref);
    if (cinstr_tl_enabled())
        cinstr_tl_del_event(event);
    for (cutils_dlist &list : event->callbacks)
        cmarp_free_entries(event, &list);
    osup_sync_object_term(&event->done);
    pthread_mutex_destroy(&event->mutex);
    cmar_event *parent = event->parent;
    cmem_pool_free(event);
    cmar_event_release(parent);
}

static cmar_event *cmarp_event_make(cctx_context *ctx, cmar_command *command, uint8_t user)
{
    cmar_event *event = static_cast<cmar_event *>(cmem_pool_alloc(&cmarp_ctx(ctx)->event_pool));
    if (!event)
        return nullptr;
    memset(event, 0, sizeof(*event));
    if (osup_sync_object_init(&event->done) != 0) {
        cmem_pool_free(event);
        return nullptr;
    }
    if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
        osup_sync_object_term(&event->done);
        cmem_pool_free(event);
        return nullptr;
    }
    event->ctx = ctx;
    event->command = command;
    cutils_refcount_init(&event->ref, cmarp_event_destroy);
    event->status = CMAR_EVENT_QUEUED;
    event->stored_status = CMAR_EVENT_STATUS_NONE;
    event->user = user;
    if (cinstr_tl_enabled())
        cinstr_tl_new_event(event);
    return event;
}

cmar_event *cmar_user_event_create(cctx_context *ctx)
{
    return cmarp_event_make(ctx, nullptr, 1);
}

cmar_event *cmar_event_new(cctx_context *ctx, cmar_command *command)
{
    return cmarp_event_make(ctx, command, 0);
}

void cmar_event_set_parent(cmar_event *event, cmar_event *parent)
{
    if (parent)
        cmar_event_retain(parent);
    cmar_event *old = event->parent;
    event->parent = parent;
    cmar_event_release(old);
}

uint64_t *cmar_event_get_profiling(cmar_event *event)
{
    return event->profiling;
}

/* ---- Callbacks ----------------------------------------------------------- */

int cmar_event_add_callback_ex(cmar_event *event, cmar_callback_fn function, void *first, void *data, int32_t level)
{
    if (level < 0 || level > 2)
        return CMAR_ERROR_REFUSED;
    pthread_mutex_lock(&event->mutex);
    int32_t status = event->status;
    if (status <= level) {
        pthread_mutex_unlock(&event->mutex);
        /* A completion callback that comes late sees the event's final
         * status, as one registered early does: never success for failed
         * work. The other levels report the level reached. */
        function(first, level == 0 ? status : level, data);
        return CMAR_OK;
    }
    cmar_callback_entry *entry;
    if (event->inline_used < CMAR_INLINE_CALLBACKS) {
        entry = &event->inline_callbacks[event->inline_used++];
    } else {
        entry = static_cast<cmar_callback_entry *>(
            cmem_heap_alloc(&cmarp_ctx(event->ctx)->heap, sizeof(cmar_callback_entry)));
        if (!entry) {
            pthread_mutex_unlock(&event->mutex);
            return CMAR_ERROR_OUT_OF_MEMORY;
        }
    }
    entry->function = function;
    entry->first = first;
    entry->data = data;
    cutils_dlist_push_back(&event->callbacks[level], &entry->link);
    pthread_mutex_unlock(&event->mutex);
    return CMAR_OK;
}

int cmar_event_add_callback(cmar_event *event, cmar_callback_fn function, void *data, int32_t level)
{
    return cmar_event_add_callback_ex(event, function, event, data, level);
}

/* Runs a detached list in registration order; heap entries are freed after
 * their callback. */
static void cmarp_run_list(cmar_event *event, cutils_dlist *list, int32_t status)
{
    while (list->first) {
        cmar_callback_entry *entry = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(list), cmar_callback_entry, link);
        entry->function(entry->first, status, entry->data);
        if (!cmarp_entry_is_inline(event, entry))
            cmem_heap_free(entry);
    }
}

/* Hands detached lists (index = level) to the back-end thread with the
 * status each must receive. */
static void cmarp_event_defer(cmar_event *event, cutils_dlist lists[3], const int32_t statuses[3])
{
    cmar_context *c = cmarp_ctx(event->ctx);
    cmar_deferred_record *records[3] = {};
    pthread_mutex_lock(&event->mutex);
    for (int level = 2; level >= 0; --level) {
        if (!lists[level].first)
            continue;
        for (cmar_deferred_record &r : event->deferred)
            if (!r.owner) {
                records[level] = &r;
                break;
            }
        if (!records[level]) {
            /* All three records are still queued: one more from the heap. */
            records[level] = static_cast<cmar_deferred_record *>(
                cmem_heap_alloc(&c->heap, sizeof(cmar_deferred_record)));
            if (records[level])
                records[level]->heap = 1;
        } else {
            records[level]->heap = 0;
        }
        if (records[level])
            records[level]->owner = event;
    }
    pthread_mutex_unlock(&event->mutex);

    bool queued = false;
    pthread_mutex_lock(&c->callback_queue_mutex);
    for (int level = 2; level >= 0; --level) {
        if (!lists[level].first || !records[level])
            continue;
        cmar_event_retain(event);
        cmar_deferred_record *r = records[level];
        r->callbacks = lists[level];
        lists[level] = {};
        r->status = statuses[level];
        if (!c->callback_queue.first)
            osup_sync_object_clear(&c->drained);
        cutils_dlist_push_back(&c->callback_queue, &r->link);
        queued = true;
    }
    pthread_mutex_unlock(&c->callback_queue_mutex);
    /* Without a record (no memory at all) the callbacks run here rather
     * than never. */
    for (int level = 2; level >= 0; --level)
        if (lists[level].first)
            cmarp_run_list(event, &lists[level], statuses[level]);
    if (queued && !cmarp_is_backend(event->ctx))
        cmarp_eventfd_signal(c->eventfd_deferred, 11);
}

void cmarp_run_deferred_callbacks(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    for (;;) {
        pthread_mutex_lock(&c->callback_queue_mutex);
        cutils_dlist taken = c->callback_queue;
        c->callback_queue = {};
        if (!taken.first)
            osup_sync_object_set_and_broadcast(&c->drained);
        pthread_mutex_unlock(&c->callback_queue_mutex);
        if (!taken.first)
            return;
        while (taken.first) {
            cmar_deferred_record *r = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(&taken), cmar_deferred_record, link);
            cmar_event *event = r->owner;
            cmarp_run_list(event, &r->callbacks, r->status);
            if (r->status <= 0)
                osup_sync_object_set_and_broadcast(&event->done);
            pthread_mutex_lock(&event->mutex);
            r->owner = nullptr;
            pthread_mutex_unlock(&event->mutex);
            if (r->heap)
                cmem_heap_free(r);
            cmar_event_release(event);
        }
    }
}

/* ---- Status changes ------------------------------------------------------- */

void cmarp_event_set_status_core(cmar_event *event, int32_t status, bool defer, bool notify)
{
    cmar_command *command = nullptr;
    pthread_mutex_lock(&event->mutex);
    __atomic_store_n(&event->status, status, __ATOMIC_RELEASE);
    if (status <= 0) {
        command = event->command;
        event->command = nullptr;
        while (event->dependants.first) {
            cmar_dependency *d = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(&event->dependants), cmar_dependency, link);
            d->listed = 0;
            if (status < 0 && d->flag == CMAR_DEP_PROPAGATE)
                __atomic_store_n(&d->command->dependency_failed, 1, __ATOMIC_RELAXED);
            cmarp_command_dependency_resolved(d->command, notify);
        }
    }
    if (status > 2) {
        pthread_mutex_unlock(&event->mutex);
        return;
    }
    cutils_dlist lists[3] = {};
    lists[2] = event->callbacks[2];
    event->callbacks[2] = {};
    if (status <= 1) {
        lists[1] = event->callbacks[1];
        event->callbacks[1] = {};
    }
    if (status <= 0) {
        lists[0] = event->callbacks[0];
        event->callbacks[0] = {};
    }
    pthread_mutex_unlock(&event->mutex);

    /* Lists above the current level receive their level; the current
     * level's list receives the status itself (the error of failed work). */
    const int32_t statuses[3] = { status, 1, 2 };
    if (!defer) {
        for (int level = 2; level >= 0; --level)
            cmarp_run_list(event, &lists[level], statuses[level]);
    } else if (lists[0].first || lists[1].first || lists[2].first) {
        cmarp_event_defer(event, lists, statuses);
    }
    if (status <= 0)
        osup_sync_object_set_and_broadcast(&event->done);
    if (command) {
        /* The command's references go last: its own one on this event may
         * be the last. */
        cmarp_command_release_dependencies(command);
        cmar_event_release(event);
    }
}

void cmar_event_set_status(cmar_event *event, int32_t status)
{
    cctx_context *ctx = event->ctx;
    if (__atomic_load_n(&cmarp_ctx(ctx)->realtime, __ATOMIC_ACQUIRE)) {
        cmarp_event_set_status_core(event, status, false, false);
        if (!cmarp_is_backend(ctx))
            cmarp_drain_deferred(ctx);
    } else {
        cmarp_event_set_status_core(event, status, false, true);
    }
}

int cmar_user_event_set_status(cmar_event *event, int32_t status)
{
    cctx_context *ctx = event->ctx;
    pthread_mutex_lock(&event->mutex);
    if (event->stored_status <= 0 || status > event->status || event->status <= 0) {
        pthread_mutex_unlock(&event->mutex);
        return CMAR_ERROR_REFUSED;
    }
    if (status > 0) {
        __atomic_store_n(&event->status, status, __ATOMIC_RELEASE);
        pthread_mutex_unlock(&event->mutex);
        return CMAR_OK;
    }
    uint32_t wait = cmarp_is_backend(ctx) ? 0 : 1;
    cmar_event_retain(event);
    const uint64_t payload[5] = { wait, cmarp_ptr(event), 0, 0, 0 };
    int ret = cmarp_post(ctx, CMAR_MSG_USER_STATUS, payload, 1, nullptr);
    if (ret != CMAR_OK) {
        pthread_mutex_unlock(&event->mutex);
        cmar_event_release(event);
        return ret;
    }
    __atomic_store_n(&event->stored_status, status, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&event->mutex);
    if (wait)
        osup_sem_wait(&cmarp_ctx(ctx)->throttle_sem);
    return CMAR_OK;
}

void cmar_command_set_running(cmar_command *command)
{
    cmar_event *event = command->event;
    cutils_dlist lists[3] = {};
    pthread_mutex_lock(&event->mutex);
    __atomic_store_n(&event->status, CMAR_EVENT_RUNNING, __ATOMIC_RELEASE);
    lists[2] = event->callbacks[2];
    lists[1] = event->callbacks[1];
    event->callbacks[2] = {};
    event->callbacks[1] = {};
    pthread_mutex_unlock(&event->mutex);
    if (lists[1].first || lists[2].first) {
        const int32_t statuses[3] = { 0, 1, 2 };
        cmarp_event_defer(event, lists, statuses);
    }
}

/* ---- Waits ---------------------------------------------------------------- */

int32_t cmar_event_wait(cmar_event *event)
{
    osup_sync_object_wait(&event->done);
    osup_sync_object_wait(&cmarp_ctx(event->ctx)->drained);
    return cmar_event_get_status(event);
}

int cmar_event_wait_timeout(cmar_event *event, int32_t *status, uint64_t timeout_ns)
{
    /* Both waits share one deadline: the callbacks' drain gets what the
     * event's completion left of the time-out. */
    const uint64_t start = cmarp_now_ns();
    if (osup_sync_object_timedwait(&event->done, timeout_ns) != 0)
        return CMAR_ERROR_REFUSED;
    const uint64_t spent = cmarp_now_ns() - start;
    if (osup_sync_object_timedwait(&cmarp_ctx(event->ctx)->drained, spent < timeout_ns ? timeout_ns - spent : 0) != 0)
        return CMAR_ERROR_REFUSED;
    if (status)
        *status = cmar_event_get_status(event);
    return CMAR_OK;
}

int32_t cmar_events_wait(uint32_t count, cmar_event *const *events)
{
    int32_t lowest = 0;
    while (count-- > 0) {
        int32_t s = cmar_event_wait(events[count]);
        if (s < lowest)
            lowest = s;
    }
    return lowest;
}

int cmar_event_on_backend_thread(const cmar_event *event)
{
    return pthread_equal(pthread_self(), cmarp_ctx(event->ctx)->backend) != 0;
}

/* ---- Dependency lists ------------------------------------------------------ */

cmar_dependency_list *cmar_dependency_list_create(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    pthread_mutex_lock(&c->free_list_mutex);
    cmar_dependency_list *list = c->dependency_lists;
    if (list)
        c->dependency_lists = list->next_free;
    pthread_mutex_unlock(&c->free_list_mutex);
    if (list) {
        list->next_free = nullptr;
        return list;
    }
    list = static_cast<cmar_dependency_list *>(cmem_pool_alloc(&c->dependency_list_pool));
    if (!list)
        return nullptr;
    list->next_free = nullptr;
    list->owner = ctx;
    if (cutils_growable_array_init(&list->entries, cmem_cctx_default_heap(ctx), sizeof(cmar_dependency_item), 8) != 0) {
        cmem_pool_free(list);
        return nullptr;
    }
    list->entries.length = 0;
    return list;
}

int cmar_dependency_list_add(cmar_dependency_list *list, cmar_event *event, uint8_t flag)
{
    cmar_dependency_item *items = static_cast<cmar_dependency_item *>(list->entries.buffer);
    uint64_t n = list->entries.length;
    if (n > 0 && items[n - 1].event == event) {
        if (flag == CMAR_DEP_PROPAGATE)
            items[n - 1].flag = CMAR_DEP_PROPAGATE;
        return CMAR_OK;
    }
    if (n == list->entries.capacity &&
        cutils_growable_array_grow(&list->entries, sizeof(cmar_dependency_item), n + 1, 1024) != 0)
        return CMAR_ERROR_OUT_OF_MEMORY;
    items = static_cast<cmar_dependency_item *>(list->entries.buffer);
    items[n].event = event;
    items[n].flag = flag;
    list->entries.length = n + 1;
    if (event)
        cmar_event_retain(event);
    return CMAR_OK;
}

int cmar_dependency_list_append(cmar_dependency_list *destination, const cmar_dependency_list *source)
{
    const cmar_dependency_item *items = static_cast<const cmar_dependency_item *>(source->entries.buffer);
    for (uint64_t i = 0; i < source->entries.length; ++i) {
        int ret = cmar_dependency_list_add(destination, items[i].event, items[i].flag);
        if (ret != CMAR_OK)
            return ret;
    }
    return CMAR_OK;
}

void cmar_dependency_list_clear(cmar_dependency_list *list)
{
    cmar_dependency_item *items = static_cast<cmar_dependency_item *>(list->entries.buffer);
    for (uint64_t i = 0; i < list->entries.length; ++i)
        cmar_event_release(items[i].event);
    list->entries.length = 0;
}

void cmar_dependency_list_release(cmar_dependency_list *list)
{
    if (!list)
        return;
    cmar_dependency_list_clear(list);
    cmar_context *c = cmarp_ctx(list->owner);
    pthread_mutex_lock(&c->free_list_mutex);
    list->next_free = c->dependency_lists;
    c->dependency_lists = list;
    pthread_mutex_unlock(&c->free_list_mutex);
}

/* ---- Callback lists ---------------------------------------------------------- */

cmar_callback_list *cmar_callback_list_create(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    pthread_mutex_lock(&c->free_list_mutex);
    cmar_callback_list *list = c->callback_lists;
    if (list)
        c->callback_lists = list->next_free;
    pthread_mutex_unlock(&c->free_list_mutex);
    if (list) {
        list->next_free = nullptr;
        list->entries.length = 0;
        return list;
    }
    list = static_cast<cmar_callback_list *>(cmem_pool_alloc(&c->callback_list_pool));
    if (!list)
        return nullptr;
    list->next_free = nullptr;
    list->owner = ctx;
    if (cutils_growable_array_init(&list->entries, cmem_cctx_default_heap(ctx), sizeof(cmar_callback_item), 1) != 0) {
        cmem_pool_free(list);
        return nullptr;
    }
    list->entries.length = 0;
    return list;
}

int cmar_callback_list_add(cmar_callback_list *list, uint32_t kind, cmar_callback_fn function, void *data)
{
    uint64_t n = list->entries.length;
    if (n == list->entries.capacity &&
        cutils_growable_array_grow(&list->entries, sizeof(cmar_callback_item), n + 1, 1024) != 0)
        return CMAR_ERROR_OUT_OF_MEMORY;
    cmar_callback_item *items = static_cast<cmar_callback_item *>(list->entries.buffer);
    items[n].function = function;
    items[n].kind = kind;
    items[n].data = data;
    list->entries.length = n + 1;
    return CMAR_OK;
}

void cmar_callback_list_clear(cmar_callback_list *list)
{
    list->entries.length = 0;
}

void cmar_callback_list_release(cmar_callback_list *list)
{
    if (!list)
        return;
    cmar_context *c = cmarp_ctx(list->owner);
    pthread_mutex_lock(&c->free_list_mutex);
    list->next_free = c->callback_lists;
    c->callback_lists = list;
    pthread_mutex_unlock(&c->free_list_mutex);
}

/* ---- Slot sets -------------------------------------------------------------- */

cmar_slot_set *cmar_slot_set_create(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    pthread_mutex_lock(&c->free_list_mutex);
    cmar_slot_set *set = c->slot_sets;
    if (set)
        c->slot_sets = set->next_free;
    pthread_mutex_unlock(&c->free_list_mutex);
    if (!set) {
        set = static_cast<cmar_slot_set *>(cmem_pool_alloc(&c->slot_set_pool));
        if (!set)
            return nullptr;
        set->owner = ctx;
    }
    set->next_free = nullptr;
    memset(set->slots, 0, sizeof(set->slots));
    return set;
}

int cmar_slot_set_put(cmar_slot_set *set, uint32_t slot, void *pointer)
{
    set->slots[slot] = pointer;
    return CMAR_OK;
}

void cmar_slot_set_clear(cmar_slot_set *set)
{
    memset(set->slots, 0, sizeof(set->slots));
}

void cmar_slot_set_release(cmar_slot_set *set)
{
    if (!set)
        return;
    cmar_context *c = cmarp_ctx(set->owner);
    pthread_mutex_lock(&c->free_list_mutex);
    set->next_free = c->slot_sets;
    c->slot_sets = set;
    pthread_mutex_unlock(&c->free_list_mutex);
}
