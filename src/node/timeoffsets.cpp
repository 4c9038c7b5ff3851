/*
 * Keeps a sliding window of peer clock offsets and turns its median into a node warning. Add and
 * MedianOffset share the deque under m_mutex, and WarnIfOutOfSync acts on the median alone, so a
 * few extreme samples have little effect.
 */
#include <node/timeoffsets.h>

#include <logging.h>
#include <node/warnings.h>
#include <util/translation.h>

#include <algorithm>
#include <vector>

void TimeOffsets::Add(std::chrono::seconds offset)
{
    std::lock_guard lock{m_mutex};
    if (m_offsets.size() >= MAX_SIZE) m_offsets.pop_front();
    m_offsets.push_back(offset);
    LogDebug(KXLog::NET, "Added time offset %+ds, total samples %d\n", static_cast<int64_t>(offset.count()), m_offsets.size());
}

std::chrono::seconds TimeOffsets::MedianOffset() const
{
    std::vector<std::chrono::seconds> sorted;
    {
        std::lock_guard lock{m_mutex};
        // Too few samples read as a zero offset, which also makes WarnIfOutOfSync clear the
        // warning.
        if (m_offsets.size() < MIN_SIZE) return std::chrono::seconds{0};
        // Copied so that the reordering below neither holds the lock nor disturbs the age order
        // that Add relies on for eviction.
        sorted.assign(m_offsets.begin(), m_offsets.end());
    }
    // Six samples give index 3, the fourth smallest; five give index 2, the exact middle.
    // nth_element puts the right value there without a full sort.
    const auto middle{sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2)};
    std::nth_element(sorted.begin(), middle, sorted.end());
    return *middle;
}

bool TimeOffsets::WarnIfOutOfSync() const
{
    // The median's lock is released before the warning list takes its own.
    const std::chrono::seconds median{MedianOffset()};
    // The limit itself is tolerated: 600 seconds either way clears the warning, 601 raises it.
    if (std::chrono::abs(median) <= WARN_THRESHOLD) {
        m_warnings.Clear(node::WarningCode::CLOCK_SKEW);
        return false;
    }
    const bilingual_str message{tinyformat::FormatBilingual(
        "Your computer's date and time appear to be more than %d minutes out of sync with the network, "
        "this may lead to consensus failure. After you've confirmed your computer's clock, this message "
        "should no longer appear when you restart your node. Without a restart, it should stop showing "
        "automatically after you've connected to a sufficient number of new outbound peers, which may "
        "take some time. You can inspect the `timeoffset` field of the `getpeerinfo` and `getnetworkinfo` "
        "RPC methods to get more info.",
        std::chrono::duration_cast<std::chrono::minutes>(WARN_THRESHOLD).count())};
    LogWarning("%s\n", message.original);
    m_warnings.Raise(node::WarningCode::CLOCK_SKEW, message);
    return true;
}
