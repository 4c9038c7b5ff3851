/*
 * Keeps process-wide site and resolve metrics in atomics and renders them as Prometheus text. The
 * resolve counters, histograms and labels are parallel arrays sharing one slot index, derived from
 * ResolveResult. Updates take no lock and RenderPrometheus loads the values one at a time, so its
 * output is not a single snapshot while other threads are writing.
 */
#include <sitemetrics.h>

#include <tinyformat.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <string_view>

namespace metrics {
namespace {

// Inclusive upper bounds in seconds, in ascending order. The +Inf bucket is not stored, as it
// equals the histogram's count.
constexpr std::array<double, 7> BUCKET_BOUNDS{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1.0};
// The position is the numeric value of a ResolveResult, so the order here has to follow that enum.
constexpr std::array<std::string_view, 3> SLOT_LABELS{"hit", "miss", "encrypted"};
constexpr size_t SLOT_COUNT{SLOT_LABELS.size()};

struct Histogram {
    // Cumulative: each bucket already includes the observations of the smaller ones, so rendering
    // adds nothing up.
    std::array<std::atomic<uint64_t>, BUCKET_BOUNDS.size()> buckets{};
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> sum_micros{0};
};

std::atomic<int64_t> g_indexed_sites{0};
std::atomic<int32_t> g_last_block_indexed{0};
std::atomic<int64_t> g_kubo_pin_count{0};
std::array<std::atomic<uint64_t>, SLOT_COUNT> g_resolve_count{};
std::array<Histogram, SLOT_COUNT> g_resolve_duration{};

// The modulo keeps an out-of-range value inside the arrays; 4, for instance, lands in slot 1.
size_t SlotIndex(ResolveResult slot) { return static_cast<size_t>(slot) % SLOT_COUNT; }

/** Whole microseconds of a non-negative duration; 2^64 - 1 where they would not fit. */
uint64_t ToMicros(double seconds)
{
    const double micros{seconds * 1'000'000.0};
    // 2^64 is exactly representable; anything at or above it would be undefined to convert.
    if (!(micros < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
    // Truncates, so a fraction of a microsecond is lost: 2.7 becomes 2.
    return static_cast<uint64_t>(micros);
}

void AddSaturating(std::atomic<uint64_t>& sum, uint64_t amount)
{
    uint64_t current{sum.load()};
    uint64_t next;
    do {
        // Compares with the room left, because current + amount could itself wrap. A failed
        // exchange reloads current, so next is worked out again on each pass. Once at the maximum,
        // the sum stays there until it is reset.
        next = amount > std::numeric_limits<uint64_t>::max() - current ? std::numeric_limits<uint64_t>::max() : current + amount;
    } while (!sum.compare_exchange_weak(current, next));
}

// Six significant digits without trailing zeros: 1.0 gives "1" and 1234.5678 gives "1234.57".
std::string FormatG(double value) { return tinyformat::FormatToString("%g", value); }

void WriteGaugeFamily(std::ostringstream& out, std::string_view name, std::string_view help, int64_t value)
{
    out << "# HELP " << name << ' ' << help << '\n';
    out << "# TYPE " << name << " gauge\n";
    out << name << ' ' << value << '\n';
}

} // namespace

void SetIndexedSites(int64_t count) { g_indexed_sites.store(count); }
int64_t GetIndexedSites() { return g_indexed_sites.load(); }

void SetLastBlockIndexed(int32_t height) { g_last_block_indexed.store(height); }
int32_t GetLastBlockIndexed() { return g_last_block_indexed.load(); }

void SetKuboPinCount(int64_t count) { g_kubo_pin_count.store(count); }
int64_t GetKuboPinCount() { return g_kubo_pin_count.load(); }

// Leaves the histogram alone; a caller that wants both totals to agree must also call
// ObserveResolveSeconds for the same slot.
void CountResolve(ResolveResult slot) { g_resolve_count[SlotIndex(slot)].fetch_add(1); }
uint64_t GetResolveCount(ResolveResult slot) { return g_resolve_count[SlotIndex(slot)].load(); }

void ObserveResolveSeconds(double seconds, ResolveResult slot)
{
    // NaN fails every comparison: like a negative duration it counts as 0.
    if (!(seconds >= 0.0)) seconds = 0.0;
    Histogram& histogram{g_resolve_duration[SlotIndex(slot)]};
    // Raised before the buckets, while RenderPrometheus reads it after them, so +Inf does not fall
    // below a finite bucket unless ResetAll runs in between.
    histogram.count.fetch_add(1);
    AddSaturating(histogram.sum_micros, ToMicros(seconds));
    // No early exit, since every bound at or above the value counts: 0.03 raises the buckets for
    // 0.05, 0.1, 0.5 and 1, while 2.0 shows up only in count and sum.
    for (size_t i = 0; i < BUCKET_BOUNDS.size(); ++i) {
        if (seconds <= BUCKET_BOUNDS[i]) histogram.buckets[i].fetch_add(1);
    }
}

// Clears the values one by one, so an observation running at the same time may survive in part.
void ResetAll()
{
    g_indexed_sites.store(0);
    g_last_block_indexed.store(0);
    g_kubo_pin_count.store(0);
    for (auto& count : g_resolve_count) count.store(0);
    for (Histogram& histogram : g_resolve_duration) {
        for (auto& bucket : histogram.buckets) bucket.store(0);
        histogram.count.store(0);
        histogram.sum_micros.store(0);
    }
}

std::string RenderPrometheus()
{
    std::ostringstream out;
    WriteGaugeFamily(out, "zeltar_indexed_sites", "Number of unique owner addresses indexed.", GetIndexedSites());

    out << "\n# HELP zeltar_resolve_count_total Total resolvezltsite RPC calls.\n";
    out << "# TYPE zeltar_resolve_count_total counter\n";
    // Slots still at zero are written too, so every label is present from the first rendering.
    for (size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        out << "zeltar_resolve_count_total{result=\"" << SLOT_LABELS[slot] << "\"} " << g_resolve_count[slot].load() << '\n';
    }

    out << "\n# HELP zeltar_resolve_duration_seconds Histogram of resolvezltsite latency.\n";
    out << "# TYPE zeltar_resolve_duration_seconds histogram\n";
    for (size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        const Histogram& histogram{g_resolve_duration[slot]};
        const std::string_view label{SLOT_LABELS[slot]};
        for (size_t i = 0; i < BUCKET_BOUNDS.size(); ++i) {
            out << "zeltar_resolve_duration_seconds_bucket{result=\"" << label << "\",le=\"" << FormatG(BUCKET_BOUNDS[i]) << "\"} "
                << histogram.buckets[i].load() << '\n';
        }
        // Loaded once so that the +Inf bucket and the _count line show the same number even if an
        // observation arrives between them.
        const uint64_t count{histogram.count.load()};
        out << "zeltar_resolve_duration_seconds_bucket{result=\"" << label << "\",le=\"+Inf\"} " << count << '\n';
        // Turns the stored microseconds back into the seconds the metric name promises: 1500000
        // prints as 1.5.
        out << "zeltar_resolve_duration_seconds_sum{result=\"" << label << "\"} "
            << FormatG(static_cast<double>(histogram.sum_micros.load()) / 1e6) << '\n';
        out << "zeltar_resolve_duration_seconds_count{result=\"" << label << "\"} " << count << '\n';
    }

    out << '\n';
    WriteGaugeFamily(out, "zeltar_kubo_pin_count", "Number of CIDs currently pinned via Kubo.", GetKuboPinCount());
    out << '\n';
    WriteGaugeFamily(out, "zeltar_last_block_indexed", "Height of the latest block reflected in CZltSiteDB.", GetLastBlockIndexed());
    return out.str();
}

} // namespace metrics
