/* GLES name lookups: every bind looks a name up. Names below 1024 come from
 * the context's cache without a lock; larger ones go through the
 * namespace's map under its mutex. Each is measured beside
 * std::unordered_map lookups of the same keys in the same run, and the
 * report ends with the ratios. Both GLES paths hand out a referenced
 * instance; the timed loop drops the reference again. */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/zuno_base_platform.h"
#include "bench_ratio.h"
#include "common_context/zuno_cctx.h"
#include "gles/src/zuno_gles_priv.h"
#include "platform/sim/zuno_sim.h"

namespace {

constexpr uint32_t NAME_COUNT = 512;

struct bench_object {
    gles_shared_object base;
};

struct bench_instance {
    gles_object_instance base;
};

gles_object_namespace *bench_names;

void object_destroy(cutils_refcount *ref)
{
    bench_object *object = CUTILS_CONTAINER_OF(ref, bench_object, base.ref);
    gles_shared_object_term(&object->base);
    delete object;
}

gles_shared_object *object_create(gles_context *, uint32_t name)
{
    bench_object *object = new bench_object();
    gles_shared_object_init(&object->base, name, object_destroy);
    return &object->base;
}

void instance_destroy(cutils_refcount *ref)
{
    bench_instance *instance = CUTILS_CONTAINER_OF(ref, bench_instance, base.ref);
    gles_object_instance_term(&instance->base, &bench_names->mutex);
    delete instance;
}

gles_object_instance *instance_create(gles_context *ctx, gles_shared_object *object)
{
    bench_instance *instance = new bench_instance();
    gles_object_instance_init(&instance->base, ctx, object, instance_destroy);
    return &instance->base;
}

/* NAME_COUNT names from `first` in a shuffled order. */
std::vector<uint32_t> bench_keys(uint32_t first)
{
    std::vector<uint32_t> keys(NAME_COUNT);
    for (uint32_t i = 0; i < NAME_COUNT; ++i)
        keys[i] = first + i;
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    return keys;
}

/* A context with NAME_COUNT objects from `first`, each bound once so that
 * the context has its instance (and, below 1024, its cache slot). */
struct names_fixture {
    cctx_context *cctx = nullptr;
    gles_context *ctx = nullptr;
    gles_object_namespace ns;
    gles_object_cache cache;
    std::vector<uint32_t> keys;

    explicit names_fixture(uint32_t first) : keys(bench_keys(first))
    {
        base_platform_set_ops(zuno_sim_ops());
        cctx = cctx_create_default();
        ctx = cctx ? gles_context_new(cctx, nullptr, 3, 0, 0, 0, 0, 0) : nullptr;
        if (!ctx)
            return;
        gles_object_namespace_init(ctx, &ns);
        bench_names = &ns;
        gles_object_cache_init(&cache);
        for (int pass = 0; pass < 2; ++pass) /* the second pass runs out the bypass and fills */
            for (uint32_t name : keys)
                gles_object_release(
                    gles_object_lookup_or_create(ctx, &ns, &cache, name, object_create, instance_create));
    }
    ~names_fixture()
    {
        if (!ctx)
            return;
        gles_object_cache_clear(&cache);
        pthread_mutex_lock(&ns.mutex);
        gles_object_namespace_foreach(
            &ns, [](gles_shared_object *o, void *c) { gles_object_release_instance(o, (gles_context *)c); }, ctx);
        pthread_mutex_unlock(&ns.mutex);
        gles_object_namespace_foreach(
            &ns, [](gles_shared_object *o, void *) { gles_object_release(o); }, nullptr);
        gles_object_namespace_term(&ns);
        gles_context_delete(ctx);
        cctx_release(cctx);
        base_platform_set_ops(nullptr);
    }
};

/* Times `lookup(fixture, name)` over the fixture's names, round robin. */
template <typename F> void run_lookups(benchmark::State &state, F lookup)
{
    names_fixture f((uint32_t)state.range(0));
    if (!f.ctx) {
        state.SkipWithError("no context");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        lookup(f, f.keys[i]);
        if (++i == f.keys.size())
            i = 0;
    }
}

/* The cached hit path of a bind, names 1 to 512: the instance with a
 * reference, dropped again. */
void BM_gles_names_cached(benchmark::State &state)
{
    run_lookups(state, [](names_fixture &f, uint32_t name) {
        gles_object_instance *instance = gles_object_cache_lookup(&f.cache, &f.ns, name);
        benchmark::DoNotOptimize(instance);
        gles_object_release(instance);
    });
}
BENCHMARK(BM_gles_names_cached)->Arg(1);

/* The namespace's map, names 1024 to 1535 (the caller holds the mutex). */
void BM_gles_names_map(benchmark::State &state)
{
    run_lookups(state, [](names_fixture &f, uint32_t name) {
        gles_shared_object *object;
        gles_object_namespace_lookup(&f.ns, name, &object);
        benchmark::DoNotOptimize(object);
    });
}
BENCHMARK(BM_gles_names_map)->Arg(1024);

/* The whole lookup of a bind: the cache (1) or, from 1024, the mutex, the
 * map and the object's instance list; a reference taken and dropped. */
void BM_gles_names_bind(benchmark::State &state)
{
    run_lookups(state, [](names_fixture &f, uint32_t name) {
        gles_object_instance *instance =
            gles_object_lookup_or_create(f.ctx, &f.ns, &f.cache, name, object_create, instance_create);
        benchmark::DoNotOptimize(instance);
        gles_object_release(instance);
    });
}
BENCHMARK(BM_gles_names_bind)->Arg(1)->Arg(1024);

/* The peer: the same keys in a std::unordered_map; with `reference`, the
 * found object is also retained and released as the GLES paths do. */
template <bool reference> void BM_unordered_map(benchmark::State &state)
{
    std::vector<uint32_t> keys = bench_keys((uint32_t)state.range(0));
    std::vector<cutils_refcount> objects(keys.size(), cutils_refcount{ nullptr, 1 });
    std::unordered_map<uint32_t, void *> map;
    for (size_t k = 0; k < keys.size(); ++k)
        map[keys[k]] = &objects[k];
    size_t i = 0;
    for (auto _ : state) {
        void *value = map.find(keys[i])->second;
        if (reference) {
            cutils_refcount_retain(static_cast<cutils_refcount *>(value));
            benchmark::DoNotOptimize(value);
            cutils_refcount_release(static_cast<cutils_refcount *>(value));
        } else {
            benchmark::DoNotOptimize(value);
        }
        if (++i == keys.size())
            i = 0;
    }
}
BENCHMARK_TEMPLATE(BM_unordered_map, false)->Arg(1)->Arg(1024);
BENCHMARK_TEMPLATE(BM_unordered_map, true)->Arg(1)->Arg(1024);

/* The GLES paths that hand out a referenced instance against the map
 * doing the same reference work; the namespace map against the bare map. */
std::string baseline_of(const std::string &name)
{
    if (name == "BM_gles_names_cached/1" || name == "BM_gles_names_bind/1")
        return "BM_unordered_map<true>/1";
    if (name == "BM_gles_names_bind/1024")
        return "BM_unordered_map<true>/1024";
    if (name == "BM_gles_names_map/1024")
        return "BM_unordered_map<false>/1024";
    return std::string();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "its std::unordered_map peer", 24, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
