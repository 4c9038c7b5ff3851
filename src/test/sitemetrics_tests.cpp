/*
 * Sets, counts and observes values in the process-wide metrics and checks the Prometheus text
 * rendered from them. The metrics are shared state, so each test starts with ResetAll; without it,
 * the results would depend on which tests ran before. Durations go into a histogram per result
 * slot, with cumulative buckets, a sum and a count. Expected samples are looked up by their full
 * name, labels included, and compared as text, so number formatting is tested too.
 */
#include <sitemetrics.h>

#include <test/util/fresh_metrics_text.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using metrics::ResolveResult;

using metrics_test::BOUNDS;
using metrics_test::FreshText;

/** The value of the sample line that starts with `sample` followed by a space. */
std::string SampleValue(const std::string& text, const std::string& sample)
{
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);) {
        // The added space ties the match to the whole sample name, so a longer name with the same
        // beginning is passed over. From "zeltar_indexed_sites -5" this returns "-5".
        if (line.starts_with(sample + " ")) return line.substr(sample.size() + 1);
    }
    // ADD_FAILURE does not end the test; the empty string returned then fails the caller's
    // comparison as well.
    ADD_FAILURE() << "no line " << sample;
    return {};
}

std::string Bucket(const std::string& slot, const std::string& le)
{
    return "zeltar_resolve_duration_seconds_bucket{result=\"" + slot + "\",le=\"" + le + "\"}";
}
std::string Sum(const std::string& slot) { return "zeltar_resolve_duration_seconds_sum{result=\"" + slot + "\"}"; }
std::string Count(const std::string& slot) { return "zeltar_resolve_duration_seconds_count{result=\"" + slot + "\"}"; }

} // namespace

TEST(SiteMetrics, FreshRegistryRendersEveryLineAtZero)
{
    metrics::ResetAll();
    const std::string text{metrics::RenderPrometheus()};
    EXPECT_EQ(text, FreshText());
    size_t empty{0};
    size_t content{0};
    std::istringstream lines{text};
    // The conditional yields the counter itself, so ++ raises the chosen one. getline reports no
    // extra empty line after a final newline.
    for (std::string line; std::getline(lines, line);) (line.empty() ? empty : content)++;
    EXPECT_EQ(content, 46U);
    EXPECT_EQ(empty, 4U);
}

TEST(SiteMetrics, GaugesAndCountersAppearInTheirFamilies)
{
    metrics::ResetAll();
    metrics::SetIndexedSites(-5);
    metrics::SetLastBlockIndexed(812);
    // The largest int64_t must come out digit by digit; formatted through a double it would be
    // rounded to 9223372036854775808.
    metrics::SetKuboPinCount(std::numeric_limits<int64_t>::max());
    metrics::CountResolve(ResolveResult::MISS);
    metrics::CountResolve(ResolveResult::MISS);
    metrics::CountResolve(ResolveResult::ENCRYPTED);
    const std::string text{metrics::RenderPrometheus()};
    EXPECT_EQ(SampleValue(text, "zeltar_indexed_sites"), "-5");
    EXPECT_EQ(SampleValue(text, "zeltar_last_block_indexed"), "812");
    EXPECT_EQ(SampleValue(text, "zeltar_kubo_pin_count"), "9223372036854775807");
    EXPECT_EQ(SampleValue(text, "zeltar_resolve_count_total{result=\"hit\"}"), "0");
    EXPECT_EQ(SampleValue(text, "zeltar_resolve_count_total{result=\"miss\"}"), "2");
    EXPECT_EQ(SampleValue(text, "zeltar_resolve_count_total{result=\"encrypted\"}"), "1");
    EXPECT_EQ(metrics::GetResolveCount(ResolveResult::MISS), 2U);
    EXPECT_EQ(metrics::GetIndexedSites(), -5);
    EXPECT_EQ(metrics::GetLastBlockIndexed(), 812);
    EXPECT_EQ(metrics::GetKuboPinCount(), std::numeric_limits<int64_t>::max());

    metrics::ResetAll();
    EXPECT_EQ(metrics::RenderPrometheus(), FreshText());
}

TEST(SiteMetrics, ObservationsFillCumulativeBucketsPerSlot)
{
    metrics::ResetAll();
    // 0.01 first counts at the third bound and, the buckets being cumulative, at the later ones
    // too. 2.0 lies above the finite bounds and shows up in +Inf only. A negative duration counts
    // as zero: it is in the lowest bucket and adds nothing to the sum.
    metrics::ObserveResolveSeconds(0.01, ResolveResult::HIT);
    metrics::ObserveResolveSeconds(2.0, ResolveResult::MISS);
    metrics::ObserveResolveSeconds(-1.0, ResolveResult::ENCRYPTED);
    const std::string text{metrics::RenderPrometheus()};
    struct Expected {
        std::string slot;
        std::vector<std::string> buckets;
        std::string sum;
    };
    for (const Expected& e : std::vector<Expected>{
             {"hit", {"0", "0", "1", "1", "1", "1", "1"}, "0.01"},
             {"miss", {"0", "0", "0", "0", "0", "0", "0"}, "2"},
             {"encrypted", {"1", "1", "1", "1", "1", "1", "1"}, "0"},
         }) {
        for (size_t i = 0; i < BOUNDS.size(); ++i) EXPECT_EQ(SampleValue(text, Bucket(e.slot, BOUNDS[i])), e.buckets[i]) << e.slot << ' ' << BOUNDS[i];
        EXPECT_EQ(SampleValue(text, Bucket(e.slot, "+Inf")), "1") << e.slot;
        EXPECT_EQ(SampleValue(text, Count(e.slot)), "1") << e.slot;
        EXPECT_EQ(SampleValue(text, Sum(e.slot)), e.sum) << e.slot;
    }
}

TEST(SiteMetrics, NaNCountsAsZeroAndAHugeDurationSaturatesTheSum)
{
    metrics::ResetAll();
    metrics::ObserveResolveSeconds(std::nan(""), ResolveResult::HIT);
    metrics::ObserveResolveSeconds(1e20, ResolveResult::MISS);
    // 1e20 s is 1e26 microseconds, far above 2^64 - 1, so the first of these already fills the
    // sum. The ones after it would make a wrapping addition show up as a smaller value.
    metrics::ObserveResolveSeconds(1e20, ResolveResult::MISS);
    metrics::ObserveResolveSeconds(std::numeric_limits<double>::infinity(), ResolveResult::MISS);
    metrics::ObserveResolveSeconds(0.5, ResolveResult::MISS);
    const std::string text{metrics::RenderPrometheus()};
    for (const std::string& le : BOUNDS) EXPECT_EQ(SampleValue(text, Bucket("hit", le)), "1") << le;
    EXPECT_EQ(SampleValue(text, Sum("hit")), "0");
    // (2^64 - 1) microseconds, neither wrapped by the later observations nor undefined.
    EXPECT_EQ(SampleValue(text, Sum("miss")), "1.84467e+13");
    EXPECT_EQ(SampleValue(text, Count("miss")), "4");
    // 0.5 s equals the bound and is counted there, as le means less than or equal.
    EXPECT_EQ(SampleValue(text, Bucket("miss", "0.5")), "1");
    EXPECT_EQ(SampleValue(text, Bucket("miss", "0.1")), "0");
}

TEST(SiteMetrics, ConcurrentObservationsAreAllCounted)
{
    metrics::ResetAll();
    constexpr int THREADS{8};
    constexpr int PER_THREAD{10'000};
    std::atomic<bool> done{false};
    // Rendering overlaps the observations. Only non-empty output is asked for, since the numbers
    // are in motion until the observers are joined.
    std::thread renderer{[&] {
        while (!done.load()) EXPECT_FALSE(metrics::RenderPrometheus().empty());
    }};
    std::vector<std::thread> observers;
    for (int t = 0; t < THREADS; ++t) {
        observers.emplace_back([t] {
            // With 8 threads, t % 3 gives 0 and 1 three times and 2 twice; the checks below take
            // these values as hit, miss and encrypted, in that order.
            const auto slot{static_cast<ResolveResult>(t % 3)};
            for (int i = 0; i < PER_THREAD; ++i) {
                metrics::CountResolve(slot);
                // Alternately inside every bucket (2^-10 s, exact in binary: 976 whole microseconds) and only in +Inf.
                metrics::ObserveResolveSeconds(i % 2 == 0 ? 0.0009765625 : 3.0, slot);
            }
        });
    }
    // The observers finish before done is set, so the renderer runs alongside them to the end, and
    // the totals below are read with no writer left.
    for (auto& observer : observers) observer.join();
    done = true;
    renderer.join();

    const std::string text{metrics::RenderPrometheus()};
    // Slots hit and miss got three threads each, encrypted two.
    for (const auto& [slot, threads] : std::vector<std::pair<std::string, int>>{{"hit", 3}, {"miss", 3}, {"encrypted", 2}}) {
        const int observations{threads * PER_THREAD};
        EXPECT_EQ(SampleValue(text, "zeltar_resolve_count_total{result=\"" + slot + "\"}"), std::to_string(observations));
        EXPECT_EQ(SampleValue(text, Count(slot)), std::to_string(observations));
        EXPECT_EQ(SampleValue(text, Bucket(slot, "+Inf")), std::to_string(observations));
        for (const std::string& le : BOUNDS) EXPECT_EQ(SampleValue(text, Bucket(slot, le)), std::to_string(observations / 2)) << slot << ' ' << le;
    }
    // 10,000 x 976 us + 10,000 x 3 s.
    EXPECT_EQ(SampleValue(text, Sum("encrypted")), "30009.8");
}
