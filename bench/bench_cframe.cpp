/* Appending jobs to the frame manager's job chains: the per-draw path of
 * recording. Each draw is a vertex job and a tiler job that depends on it,
 * as the descriptor builder hands them over; the chains give both their
 * indices, dependencies and links, hold tiler jobs back in their window
 * and keep the scoreboard. The peer appends the same 32-byte headers to a
 * plain singly linked list with a running index and a dependency on the
 * previous job, in the same run. Both write the job's type byte first, as
 * the descriptor builder does just before the jobs are appended, so the
 * headers are as warm as they are on the real path:
 *   ratio BM_job_chains_append/N  (job chains over the plain list) */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "cframe/zuno_cframe.h"

namespace {

/* Job descriptors as the builder lays them out: 256 bytes each, 64-byte
 * aligned, a vertex and a tiler job per draw. */
struct draws {
    uint8_t *memory = nullptr;
    std::vector<cstate_job_entry> entries;
    cstate_job_list list = {};

    explicit draws(size_t count)
    {
        memory = static_cast<uint8_t *>(aligned_alloc(64, count * 2 * 256));
        memset(memory, 0, count * 2 * 256);
        entries.resize(count * 2);
        for (size_t d = 0; d < count; ++d) {
            for (size_t j = 0; j < 2; ++j) {
                cstate_job_entry &e = entries[2 * d + j];
                e.kind = j == 0 ? 1 : 2;
                e.count = 1;
                e.descriptor = memory + (2 * d + j) * 256;
                e.descriptor[16] = j == 0 ? 11 : 15;
                e.live = 1;
                e.dependencies[0] = j == 0 ? -1 : (int32_t)(2 * d);
                e.dependencies[1] = -1;
            }
        }
        list.jobs = entries.data();
        list.job_count = (uint32_t)entries.size();
    }
    ~draws() { free(memory); }
};

void BM_job_chains_append(benchmark::State &state)
{
    const size_t count = (size_t)state.range(0);
    draws d(count);
    cframe_job_chains *chains = static_cast<cframe_job_chains *>(aligned_alloc(64, sizeof(cframe_job_chains)));
    cframe_job_chains_init(chains, nullptr);
    cframe_bitset_resize(&chains->tiler_layers, 1);
    for (auto _ : state) {
        cframe_job_chains_reset(chains);
        for (uint32_t e = 0; e < d.list.job_count; ++e) {
            d.list.jobs[e].descriptor[16] = e & 1 ? 15 : 11;
            cframe_job_chains_append_entry(chains, &d.list, e);
        }
        cframe_job_chains_flush_window(chains);
        benchmark::DoNotOptimize(chains->chains[CFRAME_CHAIN_MAIN].tail);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)d.list.job_count);
    free(chains);
}
BENCHMARK(BM_job_chains_append)->Arg(64)->Arg(1024)->Arg(7000);

void BM_plain_list_append(benchmark::State &state)
{
    const size_t count = (size_t)state.range(0);
    draws d(count);
    for (auto _ : state) {
        cframe_job_header *head = nullptr, *tail = nullptr;
        uint16_t index = 1;
        for (uint32_t e = 0; e < d.list.job_count; ++e) {
            cframe_job_header *job = reinterpret_cast<cframe_job_header *>(d.list.jobs[e].descriptor);
            job->type = e & 1 ? 15 : 11;
            job->index = index++;
            job->dependency[0] = tail ? tail->index : 0;
            job->next = 0;
            if (tail)
                tail->next = (uint64_t)(uintptr_t)job;
            else
                head = job;
            tail = job;
        }
        benchmark::DoNotOptimize(head);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)d.list.job_count);
}
BENCHMARK(BM_plain_list_append)->Arg(64)->Arg(1024)->Arg(7000);

std::string baseline_of(const std::string &name)
{
    const std::string prefix = "BM_job_chains_append";
    if (name.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    return "BM_plain_list_append" + name.substr(prefix.size());
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "the plain list", 28, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
