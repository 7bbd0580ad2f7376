/* The clause former's constant check: for each trial tuple of a clause it
 * adds the tuple's constants as a group and solves the clause's slots
 * again. Timed over 8-tuple 32-bit clauses of random 32-bit constants,
 * beside inserting the same values into a std::unordered_set<uint64_t> (the
 * cheapest way to ask "how many distinct constants"). Read the ratio. */
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_set>
#include <vector>

#include "bench/bench_ratio.h"
#include "compiler/backend/mc/zuno_backend_constants.h"

using namespace llvm;

namespace {

constexpr unsigned bench_tuples = 8;
constexpr unsigned bench_clauses = 256;

struct bench_clause {
    KestrinConstantSlotList tuples[bench_tuples];
    uint64_t values[bench_tuples];
};

const std::vector<bench_clause> &bench_data()
{
    static const std::vector<bench_clause> data = [] {
        std::mt19937 rng(119);
        std::vector<bench_clause> clauses(bench_clauses);
        for (bench_clause &c : clauses)
            for (unsigned t = 0; t < bench_tuples; ++t) {
                c.values[t] = rng();
                c.tuples[t].push_back(KestrinConstantValue::fromOperand(MachineOperand::CreateImm(int64_t(c.values[t]))));
            }
        return clauses;
    }();
    return data;
}

void BM_clause_constant_packer(benchmark::State &state)
{
    const std::vector<bench_clause> &data = bench_data();
    int keys[bench_tuples];
    size_t i = 0;
    for (auto _ : state) {
        const bench_clause &c = data[i++ % bench_clauses];
        KestrinClauseConstants h;
        KestrinClauseConstantState::create(h, nullptr);
        for (unsigned t = 0; t < bench_tuples; ++t) {
            KestrinClauseConstantState::addGroup(h, &keys[t], c.tuples[t], 0);
            KestrinClauseConstantState::solvePending(h);
            benchmark::DoNotOptimize(KestrinClauseConstantState::countSlots(h));
        }
        KestrinClauseConstantState::destroy(h);
    }
}

void BM_unordered_set_insert(benchmark::State &state)
{
    const std::vector<bench_clause> &data = bench_data();
    size_t i = 0;
    for (auto _ : state) {
        const bench_clause &c = data[i++ % bench_clauses];
        std::unordered_set<uint64_t> set;
        for (unsigned t = 0; t < bench_tuples; ++t) {
            set.insert(c.values[t]);
            benchmark::DoNotOptimize(set.size());
        }
    }
}

std::string bench_baseline(const std::string &name)
{
    return name == "BM_clause_constant_packer" ? "BM_unordered_set_insert" : "";
}

} // namespace

BENCHMARK(BM_clause_constant_packer);
BENCHMARK(BM_unordered_set_insert);

int main(int argc, char **argv)
{
    return bench_ratio_run(argc, argv, bench_baseline, "std::unordered_set", 32, 5);
}
