#include <bench/cpu_ratio.h>

#include <ctime>
#include <map>

namespace {

std::map<std::string, double>& BestTimes()
{
    static std::map<std::string, double> best;
    return best;
}

} // namespace

double ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

CpuRowTimer::CpuRowTimer(benchmark::State& state) : m_state{state}, m_start_ns{ThreadCpuNs()} {}

double CpuRowTimer::Finish(const std::string& key, double items_per_iteration)
{
    const double elapsed{ThreadCpuNs() - m_start_ns};
    const double per_item{elapsed / (static_cast<double>(m_state.iterations()) * items_per_iteration)};
    auto [it, added]{BestTimes().try_emplace(key, per_item)};
    if (!added && per_item < it->second) it->second = per_item;
    return it->second;
}

double BestNsPerItem(const std::string& key)
{
    const auto it{BestTimes().find(key)};
    return it == BestTimes().end() ? 0 : it->second;
}
