// Ratios between benchmark rows measured in one run (a fast routine against the portable one, a
// merkle root against the bare double hash), from the thread's CPU time and the best run of each
// row, so a loaded machine neither hides a met target nor invents a missed one.
// Rows run one at a time on the benchmark's thread; the records are not synchronised.
#ifndef ZELTAR_BENCH_CPU_RATIO_H
#define ZELTAR_BENCH_CPU_RATIO_H

#include <benchmark/benchmark.h>

#include <string>

/**
 * Times one benchmark loop in the calling thread's CPU time. Start it just before the loop and
 * finish it just after; every run of a row (the library's sizing runs and each repetition) is
 * recorded, and the row's best time per item is kept under its key.
 */
class CpuRowTimer
{
public:
    explicit CpuRowTimer(benchmark::State& state);
    /** Records this run under key; returns the lowest CPU nanoseconds per item recorded so far under it. */
    double Finish(const std::string& key, double items_per_iteration);

private:
    benchmark::State& m_state;
    double m_start_ns;
};

/** The calling thread's CPU time in nanoseconds. */
double ThreadCpuNs();

/** The lowest CPU nanoseconds per item recorded under key; 0 when the row has not run. */
double BestNsPerItem(const std::string& key);

#endif // ZELTAR_BENCH_CPU_RATIO_H
