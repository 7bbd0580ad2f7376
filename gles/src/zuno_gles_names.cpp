/* Object names and shared objects: namespaces, the per-context name cache,
 * shared objects with their per-context instances, and the lookup protocol
 * every cached object kind follows. */
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

#define GLESP_NAMESPACE_HEAP_EXPONENT 12u
#define GLESP_NAMESPACE_CHANNEL CMEM_CHANNEL(22) /* "GLES HMEM" */
#define GLESP_LAST_NAME 0xFFFFFFFFu

/* ---- The name map ---- */

#define GLESP_NAME_MAP_MIN_SLOTS 32u

static inline uint32_t glesp_name_slot(const gles_name_map *map, uint32_t name)
{
    return (name * 0x9E3779B9u) >> map->shift; /* Fibonacci hashing */
}

static void glesp_name_map_init(gles_name_map *map, void *user, cutils_dict_alloc_fn alloc_fn,
                                cutils_dict_free_fn free_fn)
{
    memset(map, 0, sizeof(*map));
    map->user = user;
    map->alloc_fn = alloc_fn;
    map->free_fn = free_fn;
}

static void glesp_name_map_term(gles_name_map *map)
{
    if (map->entries)
        map->free_fn(map->entries);
    glesp_name_map_init(map, map->user, map->alloc_fn, map->free_fn);
}

static gles_name_map_entry *glesp_name_map_find(const gles_name_map *map, uint32_t name)
{
    if (!map->entries)
        return nullptr;
    for (uint32_t i = glesp_name_slot(map, name);; i = (i + 1) & map->mask) {
        gles_name_map_entry *e = &map->entries[i];
        if (e->name == name)
            return e;
        if (e->name == 0)
            return nullptr;
    }
}

/* The slot of `name`, or the empty slot where it goes. */
static gles_name_map_entry *glesp_name_map_slot(const gles_name_map *map, uint32_t name)
{
    uint32_t i = glesp_name_slot(map, name);
    while (map->entries[i].name != 0 && map->entries[i].name != name)
        i = (i + 1) & map->mask;
    return &map->entries[i];
}

/* Room for one more name: 0, or 2 with the map unchanged. */
static int glesp_name_map_reserve(gles_name_map *map)
{
    uint32_t slots = map->entries ? map->mask + 1 : 0;
    if ((uint64_t)(map->count + 1) * 2 <= slots)
        return 0;
    uint32_t bigger = slots ? slots * 2 : GLESP_NAME_MAP_MIN_SLOTS;
    if (bigger == 0 || (uint64_t)bigger * sizeof(gles_name_map_entry) > SIZE_MAX)
        return 2;
    gles_name_map_entry *entries =
        static_cast<gles_name_map_entry *>(map->alloc_fn(map->user, bigger * sizeof(gles_name_map_entry)));
    if (!entries)
        return 2;
    memset(entries, 0, bigger * sizeof(gles_name_map_entry));
    gles_name_map old = *map;
    map->entries = entries;
    map->mask = bigger - 1;
    map->shift = 32u - (uint32_t)__builtin_ctz(bigger);
    for (uint32_t i = 0; i < slots; ++i)
        if (old.entries[i].name != 0)
            *glesp_name_map_slot(map, old.entries[i].name) = old.entries[i];
    if (old.entries)
        map->free_fn(old.entries);
    return 0;
}

/* 0, or 2 with the map unchanged; an existing name gets the new value. */
static int glesp_name_map_insert(gles_name_map *map, uint32_t name, void *value, int *added)
{
    gles_name_map_entry *e = glesp_name_map_find(map, name);
    *added = e == nullptr;
    if (!e) {
        if (glesp_name_map_reserve(map) != 0)
            return 2;
        e = glesp_name_map_slot(map, name);
        e->name = name;
        map->count++;
    }
    e->value = value;
    return 0;
}

/* Removes a name, shifting later members of its run back so that no
 * lookup meets a hole before its name. 1 when the name was there. */
static int glesp_name_map_remove(gles_name_map *map, uint32_t name)
{
    gles_name_map_entry *e = glesp_name_map_find(map, name);
    if (!e)
        return 0;
    uint32_t hole = (uint32_t)(e - map->entries);
    for (uint32_t j = (hole + 1) & map->mask; map->entries[j].name != 0; j = (j + 1) & map->mask) {
        uint32_t home = glesp_name_slot(map, map->entries[j].name);
        /* Stays when its home lies cyclically in (hole, j]. */
        bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (!stays) {
            map->entries[hole] = map->entries[j];
            hole = j;
        }
    }
    map->entries[hole].name = 0;
    map->entries[hole].value = nullptr;
    map->count--;
    return 1;
}

/* ---- Namespaces ---- */

static void *glesp_namespace_alloc(void *heap, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(heap), size);
}

static inline void glesp_generation_step(gles_object_namespace *ns, uint32_t name)
{
    if (name < GLES_NAME_CACHE_SIZE)
        __atomic_add_fetch(&ns->generation, 1, __ATOMIC_RELEASE);
}

int gles_object_namespace_init(gles_context *ctx, gles_object_namespace *ns)
{
    memset(ns, 0, sizeof(*ns));
    if (pthread_mutex_init(&ns->mutex, nullptr) != 0)
        return 2;
    int result = cmem_heap_init(&ns->heap, ctx->cctx, GLESP_NAMESPACE_HEAP_EXPONENT, GLESP_NAMESPACE_CHANNEL);
    if (result != 0) {
        pthread_mutex_destroy(&ns->mutex);
        return result;
    }
    glesp_name_map_init(&ns->names, &ns->heap, glesp_namespace_alloc, cmem_heap_free);
    cutils_ptrdict_init(&ns->free_names, &ns->heap, glesp_namespace_alloc, cmem_heap_free);
    return 0;
}

void gles_object_namespace_term(gles_object_namespace *ns)
{
    glesp_name_map_term(&ns->names);
    cutils_ptrdict_term(&ns->free_names);
    cmem_heap_term(&ns->heap);
    pthread_mutex_destroy(&ns->mutex);
    memset(ns, 0, sizeof(*ns));
}

/* Undoes a generation that failed: the names it put into the map go, the
 * free set was not touched yet, and the fresh-name position goes back. */
static int glesp_gen_undo(gles_object_namespace *ns, const uint32_t *names, uint32_t done, uint32_t largest,
                          uint32_t wrapped)
{
    for (uint32_t i = 0; i < done; ++i)
        glesp_name_map_remove(&ns->names, names[i]);
    ns->largest = largest;
    ns->wrapped = wrapped;
    return 0;
}

int gles_object_names_args(gles_context *ctx, int32_t n, const void *names, int output)
{
    if (n < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, 64); /* "<n> is negative" */
        return 0;
    }
    if (n == 0)
        return 0;
    if (!names) {
        /* "output buffer pointer is NULL", "input buffer pointer is NULL" */
        gles_set_error(ctx, GLES_INVALID_VALUE, output ? 61 : 59);
        return 0;
    }
    return 1;
}

void gles_object_names_gen(gles_context *ctx, gles_object_namespace *ns, int32_t n, uint32_t *names)
{
    if (!gles_object_names_args(ctx, n, names, 1))
        return;
    pthread_mutex_lock(&ns->mutex);
    const int done = gles_object_namespace_gen(ns, (uint32_t)n, names);
    pthread_mutex_unlock(&ns->mutex);
    if (!done)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
}

int gles_object_names_has_object(gles_object_namespace *ns, uint32_t name)
{
    if (name == 0)
        return 0;
    pthread_mutex_lock(&ns->mutex);
    gles_shared_object *object = nullptr;
    gles_object_namespace_lookup(ns, name, &object);
    pthread_mutex_unlock(&ns->mutex);
    return object != nullptr;
}

int gles_object_namespace_gen(gles_object_namespace *ns, uint32_t n, uint32_t *names)
{
    if (n > GLESP_LAST_NAME - ns->names.count)
        return 0;
    const uint32_t largest = ns->largest;
    const uint32_t wrapped = ns->wrapped;
    uint32_t done = 0;
    int added;

    /* Deleted names first, oldest deletion first. They leave the free set
     * only once the whole call has succeeded, so a failure loses none. */
    cutils_ptrdict_iter it;
    cutils_ptrdict_iter_init(&it, &ns->free_names);
    uintptr_t key;
    while (done < n && cutils_ptrdict_iter_next(&it, &key, nullptr) == 0) {
        if (glesp_name_map_insert(&ns->names, (uint32_t)key, nullptr, &added) != 0)
            return glesp_gen_undo(ns, names, done, largest, wrapped);
        names[done++] = (uint32_t)key;
    }
    const uint32_t reused = done;

    /* Then fresh names above the largest; once they have run past the last
     * name, the lowest names not in the map (the free set is empty by now,
     * or every name still in it is in the map for this call). */
    for (; done < n; ++done) {
        uint32_t candidate = ns->largest;
        do {
            if (candidate == GLESP_LAST_NAME) {
                ns->wrapped = 1;
                candidate = 1;
            } else {
                ++candidate;
            }
        } while (ns->wrapped && glesp_name_map_find(&ns->names, candidate));
        if (glesp_name_map_insert(&ns->names, candidate, nullptr, &added) != 0)
            return glesp_gen_undo(ns, names, done, largest, wrapped);
        ns->largest = candidate;
        names[done] = candidate;
    }

    for (uint32_t i = 0; i < reused; ++i)
        cutils_ptrdict_remove(&ns->free_names, names[i], nullptr);
    return 1;
}

int gles_object_namespace_insert(gles_object_namespace *ns, uint32_t name, gles_shared_object *object)
{
    int added;
    if (name == 0 || glesp_name_map_insert(&ns->names, name, object, &added) != 0)
        return 0;
    if (added)
        cutils_ptrdict_remove(&ns->free_names, name, nullptr);
    if (name > ns->largest)
        ns->largest = name;
    glesp_generation_step(ns, name);
    return 1;
}

int gles_object_namespace_delete(gles_object_namespace *ns, uint32_t name)
{
    if (name == 0 || !glesp_name_map_remove(&ns->names, name))
        return 0;
    /* Without memory for the free set the name is simply not handed out
     * again before the names wrap; the deletion itself stands. */
    cutils_ptrdict_insert(&ns->free_names, name, nullptr);
    glesp_generation_step(ns, name);
    return 1;
}

int gles_object_namespace_contains(gles_object_namespace *ns, uint32_t name)
{
    return name != 0 && glesp_name_map_find(&ns->names, name) != nullptr;
}

int gles_object_namespace_lookup(gles_object_namespace *ns, uint32_t name, gles_shared_object **object)
{
    const gles_name_map_entry *e = name != 0 ? glesp_name_map_find(&ns->names, name) : nullptr;
    *object = e ? static_cast<gles_shared_object *>(e->value) : nullptr;
    return e != nullptr;
}

/* In the map's slot order; `fn` must not change the map. */
void gles_object_namespace_foreach(gles_object_namespace *ns, void (*fn)(gles_shared_object *object, void *user),
                                   void *user)
{
    const gles_name_map *map = &ns->names;
    for (uint32_t i = 0; map->entries && i <= map->mask; ++i)
        if (map->entries[i].name != 0 && map->entries[i].value)
            fn(static_cast<gles_shared_object *>(map->entries[i].value), user);
}

void gles_object_namespace_label(gles_object_namespace *ns, gles_context *ctx, uint32_t name,
                                 gles_label_args *args, gles_label_fn fn)
{
    pthread_mutex_lock(&ns->mutex);
    gles_shared_object *object;
    gles_object_namespace_lookup(ns, name, &object);
    fn(ctx, object ? &object->label : nullptr, args);
    pthread_mutex_unlock(&ns->mutex);
}

/* ---- Caches ---- */

void gles_object_cache_init(gles_object_cache *cache)
{
    memset(cache, 0, sizeof(*cache));
}

static void glesp_cache_flush(gles_object_cache *cache)
{
    if (cache->count == 0)
        return;
    for (gles_object_instance *&slot : cache->slots) {
        if (slot) {
            gles_object_instance *instance = slot;
            slot = nullptr;
            gles_object_release(instance);
        }
    }
    cache->count = 0;
}

void gles_object_cache_clear(gles_object_cache *cache)
{
    glesp_cache_flush(cache);
    cache->bypass = GLES_NAME_CACHE_BYPASS;
}

void gles_object_cache_renew(gles_object_cache *cache, uint32_t generation)
{
    glesp_cache_flush(cache);
    cache->generation = generation;
    cache->bypass = GLES_NAME_CACHE_BYPASS;
}

/* ---- Shared objects and instances ---- */

static inline gles_object_instance *glesp_instance_of(cutils_dlist_item *item)
{
    return CUTILS_CONTAINER_OF(item, gles_object_instance, link);
}

static inline int glesp_name_deleted(const gles_shared_object *object)
{
    return (__atomic_load_n(&object->flags, __ATOMIC_RELAXED) & GLES_OBJECT_NAME_DELETED) != 0;
}

int gles_shared_object_init(gles_shared_object *object, uint32_t name, void (*destroy)(cutils_refcount *))
{
    if (pthread_mutex_init(&object->mutex, nullptr) != 0)
        return 0;
    cutils_refcount_init(&object->ref, destroy);
    object->version = 1;
    object->name = name;
    object->flags = 0;
    object->label = nullptr;
    object->instances.first = nullptr;
    object->instances.last = nullptr;
    return 1;
}

void gles_shared_object_term(gles_shared_object *object)
{
    cmem_heap_free(object->label);
    object->label = nullptr;
    pthread_mutex_destroy(&object->mutex);
}

gles_object_instance *gles_object_get_instance(gles_shared_object *object, gles_context *ctx,
                                               gles_instance_create_fn create)
{
    /* Every change of the list holds the namespace mutex, as the caller does. */
    for (cutils_dlist_item *item = object->instances.first; item; item = item->next) {
        gles_object_instance *instance = glesp_instance_of(item);
        if (instance->ctx == ctx) {
            cutils_refcount_retain(&instance->ref);
            return instance;
        }
    }
    pthread_mutex_lock(&object->mutex);
    gles_object_instance *instance = create(ctx, object);
    pthread_mutex_unlock(&object->mutex);
    return instance;
}

void gles_object_instance_init(gles_object_instance *instance, gles_context *ctx, gles_shared_object *object,
                               void (*destroy)(cutils_refcount *))
{
    cutils_refcount_init(&instance->ref, destroy);
    instance->version = 0;
    instance->ctx = ctx;
    instance->object = object;
    cutils_dlist_push_front(&object->instances, &instance->link);
    cutils_refcount_retain(&object->ref);
    if (!glesp_name_deleted(object))
        instance->ref.count = 2; /* the name's reference */
}

void gles_object_instance_term(gles_object_instance *instance, pthread_mutex_t *ns_mutex)
{
    gles_shared_object *object = instance->object;
    if (!object)
        return;
    pthread_mutex_lock(ns_mutex);
    cutils_dlist_remove(&object->instances, &instance->link);
    pthread_mutex_unlock(ns_mutex);
    instance->object = nullptr;
    gles_object_release(object);
}

/* Drops one reference of a linked instance with the namespace mutex held;
 * the last one unlinks it before its destroy function runs, so that
 * gles_object_instance_term does not take the mutex again. */
static void glesp_instance_drop_locked(gles_object_instance *instance)
{
    if (__atomic_sub_fetch(&instance->ref.count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    gles_shared_object *object = instance->object;
    cutils_dlist_remove(&object->instances, &instance->link);
    instance->object = nullptr;
    gles_object_release(object);
    instance->ref.destroy(&instance->ref);
}

void gles_object_foreach_instance(gles_shared_object *object, gles_context *ctx, gles_instance_fn fn)
{
    /* The name's reference keeps the object alive through the walk. */
    cutils_dlist_item *item = object->instances.first;
    while (item) {
        cutils_dlist_item *next = item->next;
        gles_object_instance *instance = glesp_instance_of(item);
        if (instance->ctx == ctx && fn)
            fn(instance, ctx);
        glesp_instance_drop_locked(instance);
        item = next;
    }
    __atomic_fetch_or(&object->flags, GLES_OBJECT_NAME_DELETED, __ATOMIC_RELAXED);
    gles_object_release(object);
}

void gles_object_release_instance(gles_shared_object *object, gles_context *ctx)
{
    for (cutils_dlist_item *item = object->instances.first; item; item = item->next) {
        gles_object_instance *instance = glesp_instance_of(item);
        if (instance->ctx == ctx) {
            glesp_instance_drop_locked(instance);
            return;
        }
    }
}

/* ---- The lookup protocol ---- */

gles_object_instance *gles_object_lookup_or_create(gles_context *ctx, gles_object_namespace *ns,
                                                   gles_object_cache *cache, uint32_t name,
                                                   gles_object_create_fn create_object,
                                                   gles_instance_create_fn create_instance)
{
    if (name == 0)
        return nullptr;
    gles_object_instance *instance = gles_object_cache_lookup(cache, ns, name);
    if (instance)
        return instance;

    pthread_mutex_lock(&ns->mutex);
    gles_shared_object *object;
    gles_object_namespace_lookup(ns, name, &object);
    if (!object) {
        if (!create_object) {
            pthread_mutex_unlock(&ns->mutex);
            return nullptr;
        }
        object = create_object(ctx, name);
        if (!object) {
            pthread_mutex_unlock(&ns->mutex);
            gles_set_error_from_result(ctx, 2);
            return nullptr;
        }
        uint32_t generation = __atomic_load_n(&ns->generation, __ATOMIC_RELAXED);
        if (!gles_object_namespace_insert(ns, name, object)) {
            pthread_mutex_unlock(&ns->mutex);
            gles_object_release(object);
            gles_set_error_from_result(ctx, 2);
            return nullptr;
        }
        /* The context's own insertion need not flush its own cache. */
        if (name < GLES_NAME_CACHE_SIZE && generation == cache->generation)
            cache->generation = generation + 1;
    }
    instance = gles_object_get_instance(object, ctx, create_instance);
    if (instance && name < GLES_NAME_CACHE_SIZE && cache->bypass == 0 && !cache->slots[name]) {
        cutils_refcount_retain(&instance->ref);
        cache->slots[name] = instance;
        cache->count++;
    }
    pthread_mutex_unlock(&ns->mutex);
    if (!instance)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
    return instance;
}
