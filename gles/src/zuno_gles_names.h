/* Object names and shared objects: the name table behind every glGen*,
 * glDelete*, glIs* and bind, the per-context cache of names 1 to 1023, and
 * the two bases every shared object kind is built on: the shared object
 * (one per name, shared by the contexts of a share group) and the
 * per-context instance through which each context works on it.
 *
 * Lock order: a namespace's mutex, then an object's mutex. The namespace
 * mutex guards its maps, largest name and wrapped flag, the slow path of
 * every lookup and every object's instance list; the generation is changed
 * only under it and read without it (acquire). An object's mutex guards the
 * kind's shared state; instance creation takes it inside the namespace
 * mutex. A cache belongs to one context and takes no lock. Reference counts
 * are atomic and may drop on any thread. */
#ifndef ZUNO_GLES_NAMES_H
#define ZUNO_GLES_NAMES_H

#include <pthread.h>
#include <stdint.h>

#include "cutils/dict/zuno_cutils_dict.h"
#include "cutils/list/zuno_cutils_list.h"
#include "gles/src/zuno_gles_ops_common.h"
#include "memory/zuno_cmem.h"

struct gles_context;

/* Names below this are served by the per-context cache. */
#define GLES_NAME_CACHE_SIZE 1024u
/* Cached lookups that miss after every flush. */
#define GLES_NAME_CACHE_BYPASS 50
/* Flag bit of a shared object: its name was deleted. */
#define GLES_OBJECT_NAME_DELETED (1u << 16)

/* The name map: open addressing over names (0 marks an empty slot) with
 * linear probing, at most half full. Every bind of a name from 1024 on
 * looks it up, so entries are small and the hash suits dense runs of
 * names. */
struct gles_name_map_entry {
    uint32_t name;
    void *value;
};
struct gles_name_map {
    gles_name_map_entry *entries; /* null while nothing was stored */
    uint32_t mask;                /* slots - 1 */
    uint32_t shift;               /* 32 - log2(slots) */
    uint32_t count;
    void *user;                   /* for the allocation callbacks */
    cutils_dict_alloc_fn alloc_fn;
    cutils_dict_free_fn free_fn;
};

/* The names of one object kind. Name 0 is never stored. */
struct gles_object_namespace {
    pthread_mutex_t mutex;
    cmem_heap heap;            /* both maps allocate from it */
    gles_name_map names;       /* name -> object, null for generated-but-unbound */
    cutils_ptrdict free_names; /* deleted names, oldest deletion first */
    uint32_t largest;          /* the highest name handed out or inserted */
    uint32_t wrapped;          /* fresh names have run past 0xFFFFFFFF */
    uint32_t generation;       /* atomic; moves on every insertion or deletion below 1024 */
};

struct gles_object_instance;

/* One context's cache of its instances of names 1 to 1023; each filled slot
 * holds one reference. Valid while its generation equals the namespace's. */
struct gles_object_cache {
    uint32_t generation;
    int32_t count;  /* filled slots */
    int32_t bypass; /* further lookups that miss */
    gles_object_instance *slots[GLES_NAME_CACHE_SIZE];
};

/* The first member of every shared object. References: one for the name
 * (dropped when the name is deleted) and one per instance. */
struct gles_shared_object {
    cutils_refcount ref;    /* destroy runs with the object at zero */
    uint32_t version;       /* moved on by the kind on every shared-state change */
    pthread_mutex_t mutex;  /* the kind's shared state */
    uint32_t name;
    uint32_t flags;         /* atomic: GLES_OBJECT_NAME_DELETED; other bits the kind's */
    char *label;            /* KHR_debug label, or null */
    cutils_dlist instances; /* gles_object_instance.link, newest first */
};

/* The first member of every per-context instance. References: whoever asked
 * for it, the name's (taken at creation unless the name is deleted), and
 * one per cache slot, binding point and draw record holding it. */
struct gles_object_instance {
    cutils_refcount ref;
    uint32_t version;           /* the object's version last taken over; 0 at creation */
    gles_context *ctx;
    gles_shared_object *object; /* one reference; null once unlinked */
    cutils_dlist_item link;
};

/* Creates a kind's object under `name` (one reference, for the name), or
 * null without memory. */
typedef gles_shared_object *(*gles_object_create_fn)(gles_context *ctx, uint32_t name);
/* Creates the context's instance of an object (gles_object_instance_init
 * with the object's mutex held by the caller), or null without memory. */
typedef gles_object_instance *(*gles_instance_create_fn)(gles_context *ctx, gles_shared_object *object);
/* Called per instance of the deleting context when its name is deleted. */
typedef void (*gles_instance_fn)(gles_object_instance *instance, gles_context *ctx);

/* ---- Namespaces (gen, insert, delete, foreach: the caller holds the mutex) */

/* 0, 2 when the mutex cannot be made, or the heap's result; nothing is left
 * behind on failure. */
int gles_object_namespace_init(gles_context *ctx, gles_object_namespace *ns);
void gles_object_namespace_term(gles_object_namespace *ns);
/* Hands out n unused names: deleted ones first, oldest deletion first, then
 * fresh ones above the largest; past 0xFFFFFFFF the lowest free ones. The
 * names are in the map without object. 1, or 0 with nothing changed. */
int gles_object_namespace_gen(gles_object_namespace *ns, uint32_t n, uint32_t *names);
/* The argument checks every glGen* (`output` 1) and glDelete* (0) makes:
 * n < 0 records 64, a null array records 61 or 59. 1 when there are names
 * to handle, 0 otherwise (n = 0 included, with nothing recorded). */
int gles_object_names_args(gles_context *ctx, int32_t n, const void *names, int output);
/* The body of a glGen* on `ns`: the argument checks, then n names under
 * the namespace mutex (GL_OUT_OF_MEMORY when the names have run out). */
void gles_object_names_gen(gles_context *ctx, gles_object_namespace *ns, int32_t n, uint32_t *names);
/* The body of a glIs* on a namespace of its own: 1 for a non-zero name
 * that has an object, under the namespace mutex. */
int gles_object_names_has_object(gles_object_namespace *ns, uint32_t name);
/* Stores `object` under `name` (also a name never handed out). 1, or 0 for
 * name 0 or without memory (nothing changed). */
int gles_object_namespace_insert(gles_object_namespace *ns, uint32_t name, gles_shared_object *object);
/* Frees a name of the map for reuse; 1, or 0 for name 0 or a name not in
 * the map (nothing changed). The object, if any, is the caller's. */
int gles_object_namespace_delete(gles_object_namespace *ns, uint32_t name);
/* Non-zero when the name is in the map, with or without object. */
int gles_object_namespace_contains(gles_object_namespace *ns, uint32_t name);
/* Non-zero when the name is in the map; *object is its object or null. */
int gles_object_namespace_lookup(gles_object_namespace *ns, uint32_t name, gles_shared_object **object);
/* Calls fn(object, user) for every name that has an object, in the map's
 * order. */
void gles_object_namespace_foreach(gles_object_namespace *ns, void (*fn)(gles_shared_object *object, void *user),
                                   void *user);
/* glObjectLabel and glGetObjectLabel on a name of the namespace: under the
 * mutex, calls the label function with the object's label slot, or with a
 * null slot when the name has no object. */
void gles_object_namespace_label(gles_object_namespace *ns, gles_context *ctx, uint32_t name,
                                 gles_label_args *args, gles_label_fn fn);

/* ---- Caches (the owning context's thread only) ---- */

void gles_object_cache_init(gles_object_cache *cache);
/* Drops every slot's reference; the next 50 lookups miss. */
void gles_object_cache_clear(gles_object_cache *cache);
/* A moved namespace generation: drops every slot, takes the generation
 * and bypasses the next 50 lookups. */
void gles_object_cache_renew(gles_object_cache *cache, uint32_t generation);

/* The cached instance of `name` with a new reference, or null for a miss.
 * Lock-free (every bind runs it); a moved namespace generation flushes the
 * cache first. */
static inline gles_object_instance *gles_object_cache_lookup(gles_object_cache *cache, gles_object_namespace *ns,
                                                             uint32_t name)
{
    uint32_t generation = __atomic_load_n(&ns->generation, __ATOMIC_ACQUIRE);
    if (__builtin_expect(generation != cache->generation, 0)) {
        gles_object_cache_renew(cache, generation);
        return nullptr;
    }
    if (name == 0 || name >= GLES_NAME_CACHE_SIZE)
        return nullptr;
    if (__builtin_expect(cache->bypass != 0, 0)) {
        cache->bypass--;
        return nullptr;
    }
    gles_object_instance *instance = cache->slots[name];
    if (instance)
        cutils_refcount_retain(&instance->ref);
    return instance;
}

/* ---- Shared objects and instances ---- */

/* Count 1 (the name's), version 1. 1, or 0 when the mutex cannot be made. */
int gles_shared_object_init(gles_shared_object *object, uint32_t name, void (*destroy)(cutils_refcount *));
/* Frees the label and destroys the mutex; the kinds' destroy functions call
 * it last. */
void gles_shared_object_term(gles_shared_object *object);
/* The context's instance with a new reference, made by `create` when the
 * context has none; null when that fails. The caller holds the namespace
 * mutex. */
gles_object_instance *gles_object_get_instance(gles_shared_object *object, gles_context *ctx,
                                               gles_instance_create_fn create);
/* Count 1 (the caller's), plus the name's unless the name is deleted;
 * links the instance in front of the object's list and retains the object. */
void gles_object_instance_init(gles_object_instance *instance, gles_context *ctx, gles_shared_object *object,
                               void (*destroy)(cutils_refcount *));
/* Unlinks a still-linked instance (under `ns_mutex`) and drops its object
 * reference; the kinds' instance destroy functions call it first. */
void gles_object_instance_term(gles_object_instance *instance, pthread_mutex_t *ns_mutex);
/* The shared part of glDelete* for one named object, with the namespace
 * mutex held and before gles_object_namespace_delete: `fn` runs on the
 * deleting context's instance, every instance drops its name reference,
 * and the object drops the name's. The object lives on, nameless, while
 * another context holds an instance. */
void gles_object_foreach_instance(gles_shared_object *object, gles_context *ctx, gles_instance_fn fn);
/* Drops one reference of the context's instance of `object` (the name's at
 * context teardown); the caller holds the namespace mutex. */
void gles_object_release_instance(gles_shared_object *object, gles_context *ctx);

/* Drops one reference of any GLES object or instance (every one starts with
 * a cutils_refcount); the last runs its destroy function. */
static inline void gles_object_release(void *object)
{
    cutils_refcount_release(static_cast<cutils_refcount *>(object));
}

static inline uint32_t gles_shared_object_get_name(const gles_shared_object *object)
{
    return object->name;
}

/* The lookup protocol of a cached kind: the context's instance of `name`
 * with a new reference. The cache answers names 1 to 1023 without a lock;
 * otherwise, under the namespace mutex, the name's object (created by
 * `create_object` when it has none and creation is wanted, i.e. the
 * function is not null) gives the instance, which is cached when the cache
 * takes new entries. Null for name 0, a name without object when creation
 * is not wanted, or after recording GL_OUT_OF_MEMORY. */
gles_object_instance *gles_object_lookup_or_create(gles_context *ctx, gles_object_namespace *ns,
                                                   gles_object_cache *cache, uint32_t name,
                                                   gles_object_create_fn create_object,
                                                   gles_instance_create_fn create_instance);

#endif
