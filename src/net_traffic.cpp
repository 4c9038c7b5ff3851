// The connection manager's byte totals and the upload target's 24-hour cycle, in node time so
// mock time moves the cycle.
#include <net_node.h>

#include <util/time.h>

#include <chrono>

namespace {
// Enough to relay one largest block every 10 minutes for the rest of the cycle.
constexpr uint64_t MAX_BLOCK_SERIALIZED_SIZE_RESERVE{4'000'000};
constexpr std::chrono::seconds BLOCK_RESERVE_INTERVAL{600};

std::chrono::seconds NowSeconds() { return std::chrono::seconds{GetTimeSeconds()}; }
} // namespace

void CConnman::CountBytesSent(uint64_t bytes)
{
    const std::lock_guard lock{m_traffic_mutex};
    m_total_bytes_sent += bytes;
    const std::chrono::seconds now{NowSeconds()};
    // The cycle renews lazily: the first send after its end starts the next one.
    if (m_cycle_start + UPLOAD_TIMEFRAME < now) {
        m_cycle_start = now;
        m_sent_in_cycle = bytes;
    } else {
        m_sent_in_cycle += bytes;
    }
}

uint64_t CConnman::GetTotalBytesSent() const
{
    const std::lock_guard lock{m_traffic_mutex};
    return m_total_bytes_sent;
}

uint64_t CConnman::GetUploadTarget() const
{
    const std::lock_guard lock{m_traffic_mutex};
    return m_upload_target;
}

std::chrono::seconds CConnman::TimeLeftInCycle() const
{
    if (m_upload_target == 0) return std::chrono::seconds{0};
    if (m_cycle_start == std::chrono::seconds{0}) return UPLOAD_TIMEFRAME;
    const std::chrono::seconds end{m_cycle_start + UPLOAD_TIMEFRAME};
    const std::chrono::seconds now{NowSeconds()};
    return end < now ? std::chrono::seconds{0} : end - now;
}

std::chrono::seconds CConnman::GetUploadTimeLeftInCycle() const
{
    const std::lock_guard lock{m_traffic_mutex};
    return TimeLeftInCycle();
}

uint64_t CConnman::GetUploadBytesLeftInCycle() const
{
    const std::lock_guard lock{m_traffic_mutex};
    if (m_upload_target == 0 || m_sent_in_cycle >= m_upload_target) return 0;
    return m_upload_target - m_sent_in_cycle;
}

bool CConnman::OutboundTargetReached(bool historical_block_serving_limit) const
{
    const std::lock_guard lock{m_traffic_mutex};
    if (m_upload_target == 0) return false;
    if (!historical_block_serving_limit) return m_sent_in_cycle >= m_upload_target;
    const uint64_t reserve{static_cast<uint64_t>(TimeLeftInCycle() / BLOCK_RESERVE_INTERVAL) * MAX_BLOCK_SERIALIZED_SIZE_RESERVE};
    return reserve >= m_upload_target || m_sent_in_cycle >= m_upload_target - reserve;
}
