// The process-wide registry of site-index and site-resolution numbers, and its Prometheus text
// exposition (the getmetrics result). Every value is an independent atomic, written and read
// without a lock from any thread; a rendering taken during an observation may mix before and after.
#ifndef ZELTAR_SITEMETRICS_H
#define ZELTAR_SITEMETRICS_H

#include <cstdint>
#include <string>

namespace metrics {

/** Result slots of a site resolution, in exposition order. */
enum class ResolveResult : uint8_t {
    HIT = 0,
    MISS = 1,
    ENCRYPTED = 2,
};

void SetIndexedSites(int64_t count);
int64_t GetIndexedSites();

void SetLastBlockIndexed(int32_t height);
int32_t GetLastBlockIndexed();

/** The IPFS daemon's pin count; nothing in the node sets it. */
void SetKuboPinCount(int64_t count);
int64_t GetKuboPinCount();

void CountResolve(ResolveResult slot);
uint64_t GetResolveCount(ResolveResult slot);

/** One duration in seconds; a negative or NaN one counts as 0, and the slot's sum saturates. */
void ObserveResolveSeconds(double seconds, ResolveResult slot);

/** Zeroes every gauge, counter, bucket, count and sum. */
void ResetAll();

/** The exposition text: 46 lines and four empty lines, each ending in a line feed. */
std::string RenderPrometheus();

} // namespace metrics

#endif // ZELTAR_SITEMETRICS_H
