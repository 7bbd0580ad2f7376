/* Object names and shared objects: the namespace's name order, the cache
 * and its generations, object and instance lifetimes across two contexts
 * of one share group (a seeded random run checked against a plain model
 * after every step), failures that lose nothing, and two threads. */
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "gles_test_util.h"

namespace {

/* ---- A test kind: objects with an id, instances, three binding points
 * per context ---- */

struct test_object {
    // Embedded by value, so CUTILS_CONTAINER_OF can get from the base pointers the library hands
    // back to the whole test_object.
    gles_shared_object base;
    int id;
};

struct test_instance {
    gles_object_instance base;
};

constexpr uint32_t POINTS = 3;

gles_object_namespace *kind_names; /* the namespace instance terms lock */
/* Objects may go on any thread; the registry has its own lock. */
std::mutex registry_lock;
// An object enters in object_create and leaves in object_destroy, both under registry_lock. The
// tests read the set without the lock, so they may do so only while no other thread runs.
std::set<test_object *> live_objects;
std::atomic<int> instances_alive;
int next_id; /* objects are made under the namespace mutex */

// Runs when the last reference to the object goes. Each instance holds a reference to its object,
// so the instance list must be empty by now.
void object_destroy(cutils_refcount *ref)
{
    test_object *object = CUTILS_CONTAINER_OF(ref, test_object, base.ref);
    EXPECT_EQ(object->base.instances.first, nullptr) << "an object outlived by an instance";
    {
        // The pointer leaves the registry before the memory is freed, so a walk over live_objects
        // never meets a dead object. The lock covers the erase alone and is dropped before the
        // term.
        std::lock_guard<std::mutex> guard(registry_lock);
        live_objects.erase(object);
    }
    gles_shared_object_term(&object->base);
    delete object;
}

// Creation callback for lookup(). It returns null when the base cannot be set up, and then uses no
// id and leaves the registry as it was.
gles_shared_object *object_create(gles_context *, uint32_t name)
{
    test_object *object = new test_object();
    if (!gles_shared_object_init(&object->base, name, object_destroy)) {
        delete object;
        return nullptr;
    }
    // Incremented before use, so the first id is 1 and 0 stays free to mean "no object" in
    // object_id() and in the model.
    object->id = ++next_id;
    std::lock_guard<std::mutex> guard(registry_lock);
    live_objects.insert(object);
    return &object->base;
}

// The term is given the namespace mutex to lock, so the last reference to an instance must not be
// dropped by code that already holds that mutex.
void instance_destroy(cutils_refcount *ref)
{
    test_instance *instance = CUTILS_CONTAINER_OF(ref, test_instance, base.ref);
    gles_object_instance_term(&instance->base, &kind_names->mutex);
    --instances_alive;
    delete instance;
}

gles_object_instance *instance_create(gles_context *ctx, gles_shared_object *object)
{
    test_instance *instance = new test_instance();
    gles_object_instance_init(&instance->base, ctx, object, instance_destroy);
    ++instances_alive;
    return &instance->base;
}

// Returns 0 for a null instance, so an empty binding or a failed lookup compares directly with the
// model's 0.
int object_id(const gles_object_instance *instance)
{
    return instance ? CUTILS_CONTAINER_OF(instance->object, test_object, base)->id : 0;
}

/* One context's state of the test kind. */
struct kind_state {
    gles_context *ctx = nullptr;
    gles_object_cache cache;
    // Each non-null entry owns one reference to its instance, taken over from the lookup in bind()
    // and given back in unbind() or unbind_everywhere().
    gles_object_instance *points[POINTS] = {};
};

// Lets the plain function callbacks, which receive only a context, find the fixture's state.
// SetUp() must fill both entries before the first remove().
kind_state *states[2];

// Any context other than the first one's maps to the second state, so this may be called only with
// a.ctx or b.ctx.
kind_state *state_of(gles_context *ctx)
{
    return states[0]->ctx == ctx ? states[0] : states[1];
}

// Called for an object's instances from remove(), with the namespace mutex held. The same instance
// may sit at several points, each with its own reference, so the scan goes on after a match: bound
// at points 0 and 2, it is released twice.
void unbind_everywhere(gles_object_instance *instance, gles_context *ctx)
{
    for (gles_object_instance *&point : state_of(ctx)->points) {
        if (point == instance) {
            point = nullptr;
            gles_object_release(instance);
        }
    }
}

class gles_names : public gles_cctx_test {
protected:
    gles_object_namespace ns;
    kind_state a, b;

    void SetUp() override
    {
        gles_cctx_test::SetUp();
        a.ctx = create(3);
        ASSERT_NE(a.ctx, nullptr);
        // The third argument puts b into a's share group; without it the two contexts would have
        // no names in common.
        b.ctx = create(3, 0, a.ctx);
        ASSERT_NE(b.ctx, nullptr);
        ASSERT_EQ(gles_object_namespace_init(a.ctx, &ns), 0);
        gles_object_cache_init(&a.cache);
        gles_object_cache_init(&b.cache);
        kind_names = &ns;
        states[0] = &a;
        states[1] = &b;
        // These globals outlive a single test, so they are reset here. Ids then restart at 1 in
        // each test, which the random run relies on when it compares ids.
        live_objects.clear();
        instances_alive = 0;
        next_id = 0;
    }
    void TearDown() override
    {
        /* Context teardown of the kind: bindings, the cache, then the
         * context's name references; the group's end drops the names'. */
        for (kind_state *s : { &a, &b }) {
            for (uint32_t p = 0; p < POINTS; ++p)
                unbind(*s, p);
            gles_object_cache_clear(&s->cache);
            pthread_mutex_lock(&ns.mutex);
            // Drops the references that the names hold on this context's instances. It is done for
            // both contexts before the objects themselves are released below.
            gles_object_namespace_foreach(
                &ns, [](gles_shared_object *object, void *ctx) {
                    gles_object_release_instance(object, static_cast<gles_context *>(ctx));
                },
                s->ctx);
            pthread_mutex_unlock(&ns.mutex);
        }
        // The callback releases the names' references but removes no names, so the map still holds
        // the old pointers afterwards and nothing may look a name up before the term.
        gles_object_namespace_foreach(
            &ns, [](gles_shared_object *object, void *) { gles_object_release(object); }, nullptr);
        // With bindings, cache slots and names all released, whatever is still alive here was kept
        // by a leaked reference. Each test gets this check at its end.
        EXPECT_TRUE(live_objects.empty());
        EXPECT_EQ(instances_alive, 0);
        gles_object_namespace_term(&ns);
        gles_context_delete(b.ctx);
        gles_context_delete(a.ctx);
        gles_cctx_test::TearDown();
    }

    // Takes the mutex around the call, since the worker threads use this too. It expects success,
    // so a test that wants a failure calls gles_object_namespace_gen itself.
    std::vector<uint32_t> gen(uint32_t n)
    {
        std::vector<uint32_t> names(n);
        pthread_mutex_lock(&ns.mutex);
        int ok = gles_object_namespace_gen(&ns, n, names.data());
        pthread_mutex_unlock(&ns.mutex);
        EXPECT_EQ(ok, 1);
        return names;
    }
    // Does not take the mutex itself, unlike gen() and remove(). A non-null result carries a
    // reference that the caller must store or release. With create_object false a null creator is
    // passed, so a name without an object gives null.
    gles_object_instance *lookup(kind_state &s, uint32_t name, bool create_object = true)
    {
        return gles_object_lookup_or_create(s.ctx, &ns, &s.cache, name, create_object ? object_create : nullptr,
                                            instance_create);
    }
    void bind(kind_state &s, uint32_t point, uint32_t name)
    {
        // Name 0 binds nothing and so amounts to an unbind. For other names the reference from the
        // lookup passes to the point, which is why there is no release here.
        gles_object_instance *instance = name ? lookup(s, name) : nullptr;
        unbind(s, point);
        s.points[point] = instance;
    }
    void unbind(kind_state &s, uint32_t point)
    {
        if (s.points[point])
            gles_object_release(s.points[point]);
        s.points[point] = nullptr;
    }
    /* glDelete* of the kind. */
    void remove(kind_state &s, uint32_t name)
    {
        // Held from the lookup to the deletion, so the other thread cannot give the name another
        // object or change its instances between the steps.
        pthread_mutex_lock(&ns.mutex);
        gles_shared_object *object;
        // Must write object even for an unknown name, since the variable starts out uninitialised
        // and the random tests delete names that do not exist. A generated name without an object
        // gives null, and only the name is deleted then.
        gles_object_namespace_lookup(&ns, name, &object);
        if (object)
            gles_object_foreach_instance(object, s.ctx, unbind_everywhere);
        gles_object_namespace_delete(&ns, name);
        pthread_mutex_unlock(&ns.mutex);
    }
    // Returns the free names in iteration order, which the tests expect to be the order of
    // deletion. It takes no lock, so it is only for tests where no other thread is working.
    std::vector<uint32_t> free_names()
    {
        std::vector<uint32_t> out;
        cutils_ptrdict_iter it;
        cutils_ptrdict_iter_init(&it, &ns.free_names);
        uintptr_t key;
        while (cutils_ptrdict_iter_next(&it, &key, nullptr) == 0)
            out.push_back((uint32_t)key);
        return out;
    }
    /* A cached lookup that must hit. */
    bool cached(kind_state &s, uint32_t name)
    {
        // Asks the cache alone and never creates anything. The probe has side effects: for a name
        // below 1024 it may flush a stale cache or use up one bypassed lookup, so the number of
        // calls matters to the tests.
        gles_object_instance *instance = gles_object_cache_lookup(&s.cache, &ns, name);
        if (instance)
            gles_object_release(instance);
        return instance != nullptr;
    }
};

/* ---- Name order ---- */

struct gen_case {
    const char *what;
    std::vector<uint32_t> inserted; /* bound directly, in this order */
    std::vector<uint32_t> deleted;  /* then deleted, in this order */
    uint32_t n;
    std::vector<uint32_t> expected;
};

// In the second case 4 and 2 come back in deletion order, then 5 + 1 = 6 follows. In the fourth,
// 0xFFFFFFFE is the largest, so 0xFFFFFFFF comes next; after it the search restarts at 1 and skips
// the taken 1 and 3, giving 2 and 4.
const gen_case gen_cases[] = {
    { "fresh names from 1", {}, {}, 3, { 1, 2, 3 } },
    { "deleted names first, oldest deletion first", { 1, 2, 3, 4, 5 }, { 4, 2 }, 3, { 4, 2, 6 } },
    { "above the largest name ever inserted", { 7, 1000 }, {}, 2, { 1001, 1002 } },
    { "past the last name: the lowest free ones", { 0xFFFFFFFEu, 1, 3 }, {}, 3, { 0xFFFFFFFFu, 2, 4 } },
    { "the last name itself, then from 1", { 0xFFFFFFFFu, 2 }, {}, 2, { 1, 3 } },
    { "nothing asked, nothing handed out", { 5 }, { 5 }, 0, {} },
};

TEST_F(gles_names, names_are_handed_out_in_order)
{
    int dummy;
    // Stands in for an object where the namespace only needs a non-null pointer. There is no
    // gles_shared_object behind it, so it must be gone from the namespace before TearDown()
    // releases what the names hold.
    gles_shared_object *object = reinterpret_cast<gles_shared_object *>(&dummy);
    for (const gen_case &c : gen_cases) {
        SCOPED_TRACE(c.what);
        // A new namespace for each case, since the largest name and the free list of the previous
        // case would change what is handed out.
        gles_object_namespace_term(&ns);
        ASSERT_EQ(gles_object_namespace_init(a.ctx, &ns), 0);
        for (uint32_t name : c.inserted)
            ASSERT_EQ(gles_object_namespace_insert(&ns, name, object), 1);
        for (uint32_t name : c.deleted)
            ASSERT_EQ(gles_object_namespace_delete(&ns, name), 1);
        EXPECT_EQ(gen(c.n), c.expected);
        for (uint32_t name : c.expected) {
            // Starts non-null, so the null expected below proves that the lookup wrote the result.
            gles_shared_object *found = object;
            EXPECT_TRUE(gles_object_namespace_lookup(&ns, name, &found)) << name;
            EXPECT_EQ(found, nullptr) << "a generated name has no object";
        }
        // The cases that ask for names ask for at least as many as they deleted, which empties the
        // free list. The case with n = 0 deletes 5 and must leave it there.
        EXPECT_TRUE(free_names().empty() || c.n == 0);
    }
    gles_object_namespace_term(&ns);
    ASSERT_EQ(gles_object_namespace_init(a.ctx, &ns), 0);
}

TEST_F(gles_names, name_0_unknown_names_and_too_many_names_change_nothing)
{
    std::vector<uint32_t> names = gen(2);
    uint32_t generation = ns.generation;
    EXPECT_EQ(gles_object_namespace_insert(&ns, 0, nullptr), 0);
    EXPECT_EQ(gles_object_namespace_delete(&ns, 0), 0);
    EXPECT_EQ(gles_object_namespace_delete(&ns, 77), 0);
    EXPECT_FALSE(gles_object_namespace_contains(&ns, 0));
    EXPECT_FALSE(gles_object_namespace_contains(&ns, 77));
    EXPECT_EQ(lookup(a, 0), nullptr);
    EXPECT_EQ(lookup(a, names[0], false), nullptr) << "no creation asked";
    // Room for one name only, although far more are asked for below: the call has to fail before
    // it writes anything, and the marker value shows that it did.
    std::vector<uint32_t> out(1, 0xAAAAAAAAu);
    // There are 0xFFFFFFFF names other than 0. Two are taken, which leaves 0xFFFFFFFD, so this
    // asks for exactly one too many.
    EXPECT_EQ(gles_object_namespace_gen(&ns, 0xFFFFFFFEu, out.data()), 0) << "only 0xFFFFFFFD names are left";
    EXPECT_EQ(out[0], 0xAAAAAAAAu);
    EXPECT_EQ(ns.names.count, 2u);
    EXPECT_EQ(ns.largest, 2u);
    EXPECT_EQ(ns.generation, generation);
    EXPECT_EQ(gles_test_recorded(*a.ctx), (gles_test_error{ 0, 0 }));
}

void *failing_alloc(void *, size_t)
{
    return nullptr;
}

TEST_F(gles_names, a_generation_without_memory_loses_no_name)
{
    std::vector<uint32_t> first = gen(20);
    // These names have no objects, so remove() only moves them to the free list. 20 - 5 = 15 names
    // stay in use.
    for (uint32_t name : { 3, 9, 4, 15, 11 })
        remove(a, name);
    ASSERT_EQ(free_names(), (std::vector<uint32_t>{ 3, 9, 4, 15, 11 }));

    /* The map has room for 32 names; 30 more do not fit. */
    ns.names.alloc_fn = failing_alloc;
    std::vector<uint32_t> names(30);
    pthread_mutex_lock(&ns.mutex);
    EXPECT_EQ(gles_object_namespace_gen(&ns, 30, names.data()), 0);
    pthread_mutex_unlock(&ns.mutex);
    // The failed call must be undone as a whole: 15 names in use, 20 still the largest, and the
    // five free names back in their old order.
    EXPECT_EQ(ns.names.count, 15u);
    EXPECT_EQ(ns.largest, 20u);
    EXPECT_EQ(free_names(), (std::vector<uint32_t>{ 3, 9, 4, 15, 11 }));
    EXPECT_FALSE(gles_object_namespace_contains(&ns, 21));

    // Only the names map was given the failing allocator, so the free list still has the original
    // function to copy back.
    ns.names.alloc_fn = ns.free_names.alloc_fn;
    // Five names come from the free list and the other two continue after 20, as if the failed
    // call had never happened.
    names = gen(7);
    EXPECT_EQ(names, (std::vector<uint32_t>{ 3, 9, 4, 15, 11, 21, 22 }));
    EXPECT_TRUE(free_names().empty());
}

TEST_F(gles_names, a_large_namespace_keeps_every_name_through_growth_and_deletion)
{
    std::mt19937 rng(5);
    std::set<uint32_t> model;
    int dummy;
    gles_shared_object *object = reinterpret_cast<gles_shared_object *>(&dummy);
    for (int step = 0; step < 60000; ++step) {
        /* Dense runs and scattered large names, growing then shrinking. */
        uint32_t name = rng() % 2 ? 1 + rng() % 6000 : rng();
        // Two out of three steps insert during the first 40000, and one out of three after that,
        // so the map goes through both growth and shrinking.
        bool grow = step < 40000 ? rng() % 3 != 0 : rng() % 3 == 0;
        if (name == 0)
            continue;
        if (grow) {
            // The name may already be in use; the insertion must still return 1, while the count
            // stays the same, as it does in the set.
            ASSERT_EQ(gles_object_namespace_insert(&ns, name, object), 1);
            model.insert(name);
        } else {
            // Deletes the first used name at or above the drawn one, because a random 32-bit
            // number would seldom hit a used name. If there is none the step is skipped.
            auto it = model.lower_bound(name);
            if (it == model.end())
                continue;
            ASSERT_EQ(gles_object_namespace_delete(&ns, *it), 1);
            model.erase(it);
        }
        if (step % 5000 == 0 || step == 59999) {
            ASSERT_EQ(ns.names.count, model.size());
            for (uint32_t n : model)
                ASSERT_TRUE(gles_object_namespace_contains(&ns, n)) << n << " step " << step;
            // Checks absent names as well as present ones, so a deletion that leaves a name
            // findable is caught in the dense range.
            for (uint32_t n = 1; n <= 6000; ++n)
                ASSERT_EQ(gles_object_namespace_contains(&ns, n), (int)model.count(n)) << n << " step " << step;
            uint32_t visited = 0;
            gles_object_namespace_foreach(&ns, [](gles_shared_object *, void *count) { ++*(uint32_t *)count; },
                                          &visited);
            ASSERT_EQ(visited, model.size());
        }
    }
    for (uint32_t n : model)
        gles_object_namespace_delete(&ns, n);
    EXPECT_EQ(ns.names.count, 0u);
}

/* ---- Objects, instances and the cache ---- */

TEST_F(gles_names, a_generated_name_gets_its_object_at_the_first_bind)
{
    uint32_t name = gen(1)[0];
    EXPECT_TRUE(gles_object_namespace_contains(&ns, name));
    EXPECT_TRUE(live_objects.empty());
    bind(a, 0, name);
    ASSERT_EQ(live_objects.size(), 1u);
    test_object *object = *live_objects.begin();
    EXPECT_EQ(gles_shared_object_get_name(&object->base), name);
    EXPECT_EQ(a.points[0]->object, &object->base);
    /* References: the name's and a's instance; the instance: the name's,
     * the binding's and the cache slot's. */
    EXPECT_EQ(object->base.ref.count, 2u);
    EXPECT_EQ(a.points[0]->ref.count, 3u);
    EXPECT_EQ(a.cache.slots[name], a.points[0]);
    bind(b, 0, name);
    EXPECT_EQ(live_objects.size(), 1u);
    EXPECT_NE(b.points[0], a.points[0]) << "each context has its own instance";
    // One reference for the name and one for each of the two instances.
    EXPECT_EQ(object->base.ref.count, 3u);
}

TEST_F(gles_names, own_insertions_keep_the_cache_and_deletions_flush_every_cache)
{
    std::vector<uint32_t> names = gen(3);
    /* Let both caches take the current generation and run out their bypass. */
    for (int i = 0; i <= GLES_NAME_CACHE_BYPASS; ++i) {
        cached(a, names[0]);
        cached(b, names[0]);
    }
    bind(a, 0, names[0]); /* a creates the object */
    EXPECT_TRUE(cached(a, names[0])) << "its own insertion keeps a's cache";
    EXPECT_FALSE(cached(b, names[0])) << "b's cache flushes at its next lookup";
    EXPECT_EQ(b.cache.bypass, GLES_NAME_CACHE_BYPASS);

    bind(a, 1, names[1]);
    EXPECT_TRUE(cached(a, names[1]));
    // The deletion moves the generation even though no object is involved, so a's cache becomes
    // stale although none of its cached names changed.
    remove(b, names[2]); /* a name without object, never bound */
    EXPECT_FALSE(cached(a, names[0])) << "any deletion below 1024 flushes";
    EXPECT_EQ(a.cache.count, 0);
    // The flushing lookup above set the bypass to its full value. This loop makes one lookup fewer
    // than that value, which leaves 1 for the bind below.
    for (int i = 1; i < GLES_NAME_CACHE_BYPASS; ++i)
        EXPECT_FALSE(cached(a, names[0]));
    EXPECT_EQ(a.cache.bypass, 1);
    bind(a, 2, names[0]); /* the last bypassed lookup, then the slot fills */
    EXPECT_TRUE(cached(a, names[0]));
}

TEST_F(gles_names, names_from_1024_are_never_cached_nor_count_the_bypass)
{
    gles_object_cache_clear(&a.cache); /* bypass 50 */
    bind(a, 0, 5000);
    bind(a, 1, 1024);
    // More rounds than the bypass of 50, so it would have run out if these names counted.
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(cached(a, 5000));
        EXPECT_FALSE(cached(a, 1024));
    }
    EXPECT_EQ(a.cache.bypass, GLES_NAME_CACHE_BYPASS);
    uint32_t generation = ns.generation;
    remove(a, 5000);
    EXPECT_EQ(ns.generation, generation) << "large names never move the generation";
    EXPECT_EQ(a.cache.count, 0);
}

TEST_F(gles_names, a_name_deleted_while_bound_elsewhere_is_free_at_once_and_its_object_lives_on)
{
    bind(a, 0, 7);
    // Without this the bypass could keep the bind below from filling b's slot, and the slot's
    // reference is what the end of the test is about.
    for (int i = 0; i <= GLES_NAME_CACHE_BYPASS; ++i)
        cached(b, 7); /* b takes the generation and runs out its bypass */
    bind(b, 0, 7);
    ASSERT_NE(b.cache.slots[7], nullptr);
    test_object *object = *live_objects.begin();
    remove(a, 7);
    EXPECT_FALSE(gles_object_namespace_contains(&ns, 7));
    EXPECT_EQ(free_names(), (std::vector<uint32_t>{ 7 }));
    EXPECT_EQ(a.points[0], nullptr) << "unbound from the deleting context";
    EXPECT_EQ(b.points[0]->object, &object->base);
    EXPECT_NE(object->base.flags & GLES_OBJECT_NAME_DELETED, 0u);
    EXPECT_EQ(live_objects.size(), 1u);

    /* A new object under the same name is another object. */
    bind(a, 0, 7);
    EXPECT_EQ(live_objects.size(), 2u);
    EXPECT_NE(a.points[0]->object, b.points[0]->object);

    unbind(b, 0);
    // The binding is gone, but the slot holds the instance and the instance holds the object. b
    // has done no lookup since the deletion, so its stale cache has not been flushed yet.
    EXPECT_EQ(live_objects.count(object), 1u) << "b's cache slot still holds it";
    cached(b, 7); /* the moved generation flushes b's cache */
    EXPECT_EQ(live_objects.count(object), 0u);
}

TEST_F(gles_names, labels_reach_objects_through_their_names)
{
    bind(a, 0, 3);
    uint32_t generated = gen(1)[0];
    // Static because a member function of a local struct cannot use the automatic variables of the
    // enclosing function.
    static char **seen;
    struct label_fn {
        static void record(gles_context *, char **slot, gles_label_args *) { seen = slot; }
    };
    for (uint32_t name : { 3u, generated, 99u, 0u }) {
        // A marker that is neither null nor a real slot, so a null afterwards means that record()
        // was called with null and not that it was never called.
        seen = reinterpret_cast<char **>(1);
        gles_label_args args = {};
        gles_object_namespace_label(&ns, a.ctx, name, &args, label_fn::record);
        if (name == 3)
            EXPECT_EQ(seen, &a.points[0]->object->label);
        else
            EXPECT_EQ(seen, nullptr) << name;
    }
}

/* ---- A seeded random run against a plain model ---- */

struct model {
    std::map<uint32_t, int> names; /* name -> object id, 0 for none */
    std::deque<uint32_t> free_list;
    uint32_t largest = 0;
    // Object ids and not names, because a deleted name's object can stay bound in the other
    // context while the name already belongs to a new object.
    int binding[2][POINTS] = {};
};

TEST_F(gles_names, random_runs_of_two_contexts_agree_with_a_plain_model)
{
    std::mt19937 rng(20240611);
    model m;
    kind_state *ks[2] = { &a, &b };
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    auto any_name = [&]() -> uint32_t {
        // Seven times out of ten a name in use is picked, so that binds, deletions and lookups
        // often meet existing names.
        if (!m.names.empty() && pick(10) < 7) {
            auto it = m.names.begin();
            std::advance(it, pick((uint32_t)m.names.size()));
            return it->first;
        }
        // The small range 1 to 40 makes deleted names come back often. 1000 to 1063 lies on both
        // sides of 1024, so cached and uncached names are both tried.
        return pick(4) == 0 ? 1000 + pick(64) : 1 + pick(40);
    };

    for (int step = 0; step < 4000; ++step) {
        uint32_t c = pick(2);
        kind_state &s = *ks[c];
        uint32_t op = pick(10);
        if (op < 2) { /* glGen* */
            uint32_t n = 1 + pick(4);
            std::vector<uint32_t> expected;
            // The model takes the oldest deleted names first and then counts up from the largest.
            // The run stays far below the last name, so it need not model the restart at 1.
            while (expected.size() < n && !m.free_list.empty()) {
                expected.push_back(m.free_list.front());
                m.free_list.pop_front();
            }
            while (expected.size() < n)
                expected.push_back(++m.largest);
            for (uint32_t name : expected)
                m.names[name] = 0;
            ASSERT_EQ(gen(n), expected) << "step " << step;
        } else if (op < 6) { /* bind */
            uint32_t point = pick(POINTS), name = any_name();
            bind(s, point, name);
            // Adds the name with id 0 if it is new, so a name never generated and a generated one
            // without an object take the same path below.
            int &id = m.names[name];
            if (id == 0) {
                id = next_id; /* the object the bind created */
                // Binding a deleted name directly puts it back in use, so it must leave the free
                // list, wherever it stands there.
                m.free_list.erase(std::remove(m.free_list.begin(), m.free_list.end(), name), m.free_list.end());
                m.largest = std::max(m.largest, name);
            }
            m.binding[c][point] = id;
        } else if (op < 7) { /* unbind */
            uint32_t point = pick(POINTS);
            unbind(s, point);
            m.binding[c][point] = 0;
        } else if (op < 9) { /* glDelete* */
            uint32_t name = any_name();
            auto it = m.names.find(name);
            remove(s, name);
            if (it != m.names.end()) {
                // Only the deleting context loses its bindings; the other keeps the id. An id of 0
                // is skipped because it stands both for a name without an object and for an empty
                // point.
                for (int &bound : m.binding[c])
                    if (it->second != 0 && bound == it->second)
                        bound = 0;
                m.names.erase(it);
                m.free_list.push_back(name);
            }
        } else { /* a lookup that creates nothing */
            uint32_t name = any_name();
            gles_object_instance *instance = lookup(s, name, false);
            auto it = m.names.find(name);
            ASSERT_EQ(object_id(instance), it == m.names.end() ? 0 : it->second) << "step " << step;
            if (instance)
                gles_object_release(instance);
        }

        /* Names and free names. */
        ASSERT_EQ(ns.names.count, m.names.size()) << "step " << step;
        // Compares the order too, since the order of the free list decides which names the next
        // generation hands out.
        ASSERT_EQ(free_names(), std::vector<uint32_t>(m.free_list.begin(), m.free_list.end())) << "step " << step;
        std::set<int> named_ids;
        for (const auto &entry : m.names) {
            gles_shared_object *object = nullptr;
            ASSERT_TRUE(gles_object_namespace_lookup(&ns, entry.first, &object));
            ASSERT_EQ(object ? CUTILS_CONTAINER_OF(object, test_object, base)->id : 0, entry.second);
            if (object) {
                ASSERT_EQ(object->name, entry.first);
                ASSERT_EQ(object->flags & GLES_OBJECT_NAME_DELETED, 0u);
                named_ids.insert(entry.second);
            }
        }
        /* Bindings, and the caches: valid slots hold the context's instance
         * of the name's current object. */
        std::map<gles_object_instance *, uint32_t> holders; /* bindings and cache slots */
        for (uint32_t k = 0; k < 2; ++k) {
            for (uint32_t p = 0; p < POINTS; ++p) {
                gles_object_instance *instance = ks[k]->points[p];
                ASSERT_EQ(object_id(instance), m.binding[k][p]) << "step " << step;
                if (instance) {
                    ASSERT_EQ(instance->ctx, ks[k]->ctx);
                    ++holders[instance];
                }
            }
            const gles_object_cache &cache = ks[k]->cache;
            int32_t filled = 0;
            for (uint32_t name = 0; name < GLES_NAME_CACHE_SIZE; ++name) {
                gles_object_instance *instance = cache.slots[name];
                if (!instance)
                    continue;
                ++filled;
                ++holders[instance];
                ASSERT_EQ(instance->ctx, ks[k]->ctx);
                // A cache with an older generation may still hold instances of deleted or replaced
                // objects until its next lookup flushes it. Its slots count as holders all the
                // same, but they need not match the names.
                if (cache.generation == ns.generation) {
                    auto it = m.names.find(name);
                    ASSERT_TRUE(it != m.names.end() && it->second == object_id(instance)) << "step " << step;
                }
            }
            ASSERT_EQ(cache.count, filled);
        }
        /* Objects live while named or held through an instance; every
         * count is the sum of its holders. */
        int instances = 0;
        for (test_object *object : live_objects) {
            bool named = named_ids.count(object->id) != 0;
            uint32_t expected = named ? 1 : 0;
            for (cutils_dlist_item *item = object->base.instances.first; item; item = item->next) {
                gles_object_instance *instance = CUTILS_CONTAINER_OF(item, gles_object_instance, link);
                ++expected;
                ++instances;
                ASSERT_EQ(instance->object, &object->base);
                uint32_t held = holders.count(instance) ? holders[instance] : 0;
                // A name also holds a reference on each instance of its object. An instance bound
                // at two points and cached, with its object still named, has 2 + 1 + 1 = 4; once
                // the name is deleted that last one goes.
                ASSERT_EQ(instance->ref.count, held + (named ? 1 : 0)) << "step " << step;
            }
            ASSERT_EQ(object->base.ref.count, expected) << "step " << step;
            ASSERT_TRUE(named || object->base.instances.first) << "an unreachable object lives on";
        }
        // The walk finds only instances linked to a live object, so a difference means that one is
        // alive outside the lists.
        ASSERT_EQ(instances, instances_alive);
    }
}

/* ---- Two threads ---- */

TEST_F(gles_names, two_contexts_of_a_group_work_on_the_names_from_two_threads)
{
    // Each thread has its own kind_state, so bindings and caches are never shared; the threads
    // meet in the namespace and the objects.
    auto worker = [&](kind_state *s, uint32_t seed) {
        std::mt19937 rng(seed);
        for (int step = 0; step < 3000; ++step) {
            // Only 48 names for two threads, so both often bind, delete and look up the same ones.
            uint32_t op = rng() % 8, name = 1 + rng() % 48, point = rng() % POINTS;
            if (op == 0)
                gen(1 + rng() % 3);
            else if (op < 4)
                bind(*s, point, name);
            else if (op < 5)
                unbind(*s, point);
            else if (op < 6)
                remove(*s, name);
            else if (gles_object_instance *instance = lookup(*s, name, false))
                gles_object_release(instance);
        }
    };
    /* The model's bookkeeping is single-threaded; count objects here only
     * once both threads are done. */
    std::thread ta(worker, &a, 1u), tb(worker, &b, 2u);
    // Both threads must be done before the errors are read here and before TearDown() walks the
    // states and checks that no object or instance is left.
    ta.join();
    tb.join();
    EXPECT_EQ(gles_test_recorded(*a.ctx), (gles_test_error{ 0, 0 }));
    EXPECT_EQ(gles_test_recorded(*b.ctx), (gles_test_error{ 0, 0 }));
}

} // namespace
