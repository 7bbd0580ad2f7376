/* Library load and unload hooks: the load-time initialiser brings the OS
 * layer up once; the unload-time finaliser runs the registered unload
 * callbacks, newest first, then tears the layer down. */
#include <stdlib.h>

#include "cdbg/zuno_cdbg.h"
#include "cutils/list/zuno_cutils_list.h"
#include "osu/zuno_osu.h"

namespace {
struct osup_unload_record {
    cutils_dlist_item link; /* first: the record is found from its link */
    osup_unload_callback callback;
    void *user_data;
};
}

static cutils_dlist osup_unload_list;
static pthread_mutex_t osup_unload_mutex;

void osup_init_unload_hooks(void)
{
    osup_startup();
    osup_unload_list.first = nullptr;
    osup_unload_list.last = nullptr;
    if (pthread_mutex_init(&osup_unload_mutex, nullptr) != 0) {
        cdbg_print_error(2, "ERROR", "OSU", "In file: osu/platform_dummy/zuno_osu_libhooks  line: 87",
                         "osup_init_unload_hooks", "Failed to init unload hook mutexes");
        cdbg_fatal_abort();
    }
}

int osup_register_unload_callback(osup_unload_callback callback, void *user_data)
{
    osup_unload_record *record = static_cast<osup_unload_record *>(malloc(sizeof(*record)));
    if (!record)
        return 1;
    record->link.next = nullptr;
    record->link.prev = nullptr;
    record->callback = callback;
    record->user_data = user_data;
    pthread_mutex_lock(&osup_unload_mutex);
    cutils_dlist_push_back(&osup_unload_list, &record->link);
    pthread_mutex_unlock(&osup_unload_mutex);
    return 0;
}

int osup_deregister_unload_callback(osup_unload_callback callback, void *user_data)
{
    pthread_mutex_lock(&osup_unload_mutex);
    cutils_dlist_item *item = osup_unload_list.first;
    while (item) {
        osup_unload_record *record = CUTILS_CONTAINER_OF(item, osup_unload_record, link);
        if (record->callback == callback && record->user_data == user_data) {
            item = cutils_dlist_remove_next(&osup_unload_list, item);
            free(record);
        } else {
            item = item->next;
        }
    }
    return pthread_mutex_unlock(&osup_unload_mutex);
}

void osup_run_unload_callbacks(void)
{
    cutils_dlist pending = { nullptr, nullptr };
    pthread_mutex_lock(&osup_unload_mutex);
    while (osup_unload_list.first)
        cutils_dlist_push_back(&pending, cutils_dlist_pop_front(&osup_unload_list));
    pthread_mutex_unlock(&osup_unload_mutex);

    /* Newest first, outside the mutex: a callback may register another one,
     * which stays in the list and is not run. */
    while (pending.last) {
        osup_unload_record *record =
            CUTILS_CONTAINER_OF(cutils_dlist_pop_back(&pending), osup_unload_record, link);
        record->callback(record->user_data);
        free(record);
    }
    pthread_mutex_destroy(&osup_unload_mutex);
    osup_thread_data_key_delete();
}
