/* The console report (coloured only on a terminal), then each row's real
 * time as a multiple of its baseline row's from the same run: the ratios a
 * benchmark is read by. A row whose baseline did not run says so. */
#ifndef ZUNO_BENCH_RATIO_H
#define ZUNO_BENCH_RATIO_H

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

class bench_ratio_reporter : public benchmark::ConsoleReporter {
public:
    /* For a row's full name, the full name of the row it is a multiple of,
     * or an empty string for a row that gets no ratio (a baseline itself). */
    typedef std::string (*baseline_fn)(const std::string &name);

    /* Prints "ratio <name> <value> x <label>", the name padded to name_width
     * and the value to value_width. */
    bench_ratio_reporter(baseline_fn baseline_of, const char *label, int name_width, int value_width)
        : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular), baseline_of_(baseline_of),
          label_(label), name_width_(name_width), value_width_(value_width)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto &t : times_) {
            const std::string base_name = baseline_of_(t.first);
            if (base_name.empty())
                continue;
            auto base = times_.find(base_name);
            if (base == times_.end() || base->second <= 0) {
                /* Said, not left out: a row without its ratio is a
                 * benchmark that no longer measures what it is read by. */
                fprintf(stdout, "no ratio for %s: its baseline row %s did not run\n", t.first.c_str(),
                        base_name.c_str());
                continue;
            }
            fprintf(stdout, "ratio %-*s %*.2f x %s\n", name_width_, t.first.c_str(), value_width_,
                    t.second / base->second, label_);
        }
    }

private:
    baseline_fn baseline_of_;
    const char *label_;
    int name_width_;
    int value_width_;
    std::map<std::string, double> times_;
};

/* A benchmark program's run: its arguments (an unknown one is an error),
 * the registered benchmarks and each row's ratio to its baseline. The
 * program's exit status. */
inline int bench_ratio_run(int argc, char **argv, bench_ratio_reporter::baseline_fn baseline_of, const char *label,
                           int name_width, int value_width)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench_ratio_reporter reporter(baseline_of, label, name_width, value_width);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

#endif
