// The clock offsets outbound peers reported in their handshakes, their median, and the node
// warning raised while that median says our clock is more than ten minutes off. Owned by the peer
// manager. Internally locked: any thread may add samples, read the median or check the clock.
#ifndef ZELTAR_NODE_TIMEOFFSETS_H
#define ZELTAR_NODE_TIMEOFFSETS_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>

namespace node {
class Warnings;
} // namespace node

class TimeOffsets
{
public:
    /** warnings must outlive this object. */
    explicit TimeOffsets(node::Warnings& warnings) : m_warnings{warnings} {}

    /** Keeps the sample, pushing out the oldest once MAX_SIZE are held. */
    void Add(std::chrono::seconds offset);

    /** The median of the samples (the upper middle one for an even count); 0 below MIN_SIZE samples. */
    std::chrono::seconds MedianOffset() const;

    /**
     * Raises the clock-skew warning (and logs it) when the median is more than WARN_THRESHOLD off
     * in either direction and returns true; otherwise clears the warning and returns false.
     */
    bool WarnIfOutOfSync() const;

    static constexpr size_t MAX_SIZE{50};
    /** Fewer samples than this are too easy for a few peers to steer. */
    static constexpr size_t MIN_SIZE{5};
    static constexpr std::chrono::seconds WARN_THRESHOLD{600};

private:
    mutable std::mutex m_mutex;
    /** Oldest first. */
    std::deque<std::chrono::seconds> m_offsets;
    node::Warnings& m_warnings;
};

#endif // ZELTAR_NODE_TIMEOFFSETS_H
