// The metrics text of an untouched registry, written out by hand from the exposition layout.
#ifndef ZELTAR_TEST_UTIL_FRESH_METRICS_TEXT_H
#define ZELTAR_TEST_UTIL_FRESH_METRICS_TEXT_H

#include <string>
#include <vector>

namespace metrics_test {

/** The finite histogram bounds in their "le" form. */
inline const std::vector<std::string> BOUNDS{"0.001", "0.005", "0.01", "0.05", "0.1", "0.5", "1"};

// Appends to one string in output order: the gauges and the counter are literals, the histogram
// rows come from loops. For a byte-for-byte comparison the blank line between two metrics and the
// slot order hit, miss, encrypted count as much as the numbers.
inline std::string FreshText()
{
    std::string text{
        "# HELP zeltar_indexed_sites Number of unique owner addresses indexed.\n"
        "# TYPE zeltar_indexed_sites gauge\n"
        "zeltar_indexed_sites 0\n"
        "\n"
        "# HELP zeltar_resolve_count_total Total resolvezltsite RPC calls.\n"
        "# TYPE zeltar_resolve_count_total counter\n"
        "zeltar_resolve_count_total{result=\"hit\"} 0\n"
        "zeltar_resolve_count_total{result=\"miss\"} 0\n"
        "zeltar_resolve_count_total{result=\"encrypted\"} 0\n"
        "\n"
        "# HELP zeltar_resolve_duration_seconds Histogram of resolvezltsite latency.\n"
        "# TYPE zeltar_resolve_duration_seconds histogram\n"};
    // Each slot gives ten rows: seven finite buckets, then +Inf, sum and count, so the three slots
    // add 30 rows.
    for (const char* slot : {"hit", "miss", "encrypted"}) {
        for (const std::string& le : BOUNDS) {
            text += "zeltar_resolve_duration_seconds_bucket{result=\"" + std::string{slot} + "\",le=\"" + le + "\"} 0\n";
        }
        // BOUNDS holds finite bounds alone, so the closing +Inf bucket is written apart, after
        // them.
        text += "zeltar_resolve_duration_seconds_bucket{result=\"" + std::string{slot} + "\",le=\"+Inf\"} 0\n";
        text += "zeltar_resolve_duration_seconds_sum{result=\"" + std::string{slot} + "\"} 0\n";
        text += "zeltar_resolve_duration_seconds_count{result=\"" + std::string{slot} + "\"} 0\n";
    }
    // The loops end without a blank line, so this literal starts with the one that separates the
    // histogram from the next gauge.
    text +=
        "\n"
        "# HELP zeltar_kubo_pin_count Number of CIDs currently pinned via Kubo.\n"
        "# TYPE zeltar_kubo_pin_count gauge\n"
        "zeltar_kubo_pin_count 0\n"
        "\n"
        "# HELP zeltar_last_block_indexed Height of the latest block reflected in CZltSiteDB.\n"
        "# TYPE zeltar_last_block_indexed gauge\n"
        "zeltar_last_block_indexed 0\n";
    return text;
}

} // namespace metrics_test

#endif // ZELTAR_TEST_UTIL_FRESH_METRICS_TEXT_H
