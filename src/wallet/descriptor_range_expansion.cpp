#include <wallet/descriptor_range_expansion.h>

#include <script/signingprovider.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <system_error>

namespace wallet {
namespace {

/** Positions per batch: large enough that handing a batch over costs nothing beside expanding it. */
constexpr int32_t BATCH_SIZE{1024};

struct Batch {
    std::vector<ExpandedPosition> positions;
    DescriptorCache derived;
    /** Positions expanded, from the batch's first on. */
    size_t expanded{0};
    bool failed{false};
    bool ready{false};
};

/** Expands one batch; only the thread that took the batch touches it until it is ready. */
void ExpandBatch(const Descriptor& desc, const DescriptorCache& cache, int32_t first, int32_t last, const std::atomic<bool>& quit, Batch& batch)
{
    try {
        batch.positions.resize(static_cast<size_t>(last - first));
        for (int32_t pos = first; pos < last && !quit.load(std::memory_order_relaxed); ++pos) {
            ExpandedPosition& expanded{batch.positions[static_cast<size_t>(pos - first)]};
            FlatSigningProvider out;
            if (!desc.ExpandFromCache(pos, cache, expanded.scripts, out, batch.derived)) {
                batch.failed = true;
                return;
            }
            expanded.pubkeys.reserve(out.pubkeys.size());
            for (const auto& [id, pubkey] : out.pubkeys) expanded.pubkeys.push_back(pubkey);
            ++batch.expanded;
        }
    } catch (...) {
        // Out of memory on a worker: the caller reports the position as not expanding.
        batch.failed = true;
    }
}

} // namespace

struct RangeExpansionPool::Range {
    Range(const Descriptor& d, DescriptorCache c, int32_t b, int32_t e, Consumer f)
        : desc{d}, cache{std::move(c)}, begin{b}, end{e}, consume{std::move(f)},
          batches(static_cast<size_t>((int64_t{e} - b + BATCH_SIZE - 1) / BATCH_SIZE))
    {
    }

    int32_t First(size_t index) const { return static_cast<int32_t>(begin + int64_t{BATCH_SIZE} * static_cast<int64_t>(index)); }
    int32_t Last(size_t index) const { return static_cast<int32_t>(std::min<int64_t>(end, int64_t{First(index)} + BATCH_SIZE)); }

    const Descriptor& desc;
    // Read by the expanding threads without the lock; emptied only once none expands.
    DescriptorCache cache;
    const int32_t begin;
    const int32_t end;
    const Consumer consume;

    // Guarded by the pool's mutex, except a ready batch's contents, which only the consumer touches.
    std::vector<Batch> batches;
    size_t next_batch{0};
    size_t next_consumed{0};
    size_t in_flight{0};
    bool consuming{false};
    std::optional<RangeExpansion> outcome;
    std::exception_ptr error;
    /** Read by the expanding threads: an ended range stops expanding at the next position. */
    std::atomic<bool> ended{false};
    // Written by the consumer, read by the waiter once the range has settled.
    DescriptorCache derived;
    std::optional<DescriptorCache> lean;

    /** Nothing more happens to it: what it produced can be handed to the waiter. */
    bool Settled() const { return outcome && in_flight == 0 && !consuming; }
};

RangeExpansionPool::RangeExpansionPool(unsigned int workers, std::function<bool()> stop)
    : m_max_workers{workers}, m_stop{std::move(stop)}
{
}

RangeExpansionPool::~RangeExpansionPool()
{
    {
        std::lock_guard lock{m_mutex};
        m_quit = true;
        for (const auto& range : m_ranges) range->ended = true;
    }
    m_cv.notify_all();
    for (std::thread& worker : m_workers) worker.join();
}

std::shared_ptr<RangeExpansionPool::Range> RangeExpansionPool::Submit(const Descriptor& desc, DescriptorCache cache, int32_t begin, int32_t end,
                                                                      Consumer consume)
{
    auto range{std::make_shared<Range>(desc, std::move(cache), begin, std::max(begin, end), std::move(consume))};
    size_t untaken{0};
    {
        std::lock_guard lock{m_mutex};
        if (range->batches.empty()) range->outcome = RangeExpansion::DONE;
        m_ranges.push_back(range);
        for (const auto& queued : m_ranges) {
            if (!queued->outcome) untaken += queued->batches.size() - queued->next_batch;
        }
        while (m_workers.size() < std::min<size_t>(m_max_workers, untaken)) {
            // The waiting thread expands too: a thread that cannot be started only leaves it more to do.
            try {
                m_workers.emplace_back([this] { WorkerLoop(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    m_cv.notify_all();
    return range;
}

void RangeExpansionPool::WorkerLoop()
{
    std::unique_lock lock{m_mutex};
    while (!m_quit) {
        if (!RunNextBatch(lock)) m_cv.wait(lock);
    }
}

bool RangeExpansionPool::RunNextBatch(std::unique_lock<std::mutex>& lock)
{
    std::shared_ptr<Range> range;
    for (const auto& queued : m_ranges) {
        if (!queued->outcome && queued->next_batch < queued->batches.size()) {
            range = queued;
            break;
        }
    }
    if (!range || m_quit) return false;
    if (m_stop()) {
        range->outcome = RangeExpansion::STOPPED;
        range->ended = true;
        m_cv.notify_all();
        return true;
    }
    const size_t index{range->next_batch++};
    ++range->in_flight;
    lock.unlock();
    ExpandBatch(range->desc, range->cache, range->First(index), range->Last(index), range->ended, range->batches[index]);
    lock.lock();
    --range->in_flight;
    range->batches[index].ready = true;
    Drain(*range, lock);
    m_cv.notify_all();
    return true;
}

void RangeExpansionPool::Drain(Range& range, std::unique_lock<std::mutex>& lock)
{
    // Whoever finds the next batch ready consumes it and any that follow; the others leave theirs.
    if (range.consuming) return;
    range.consuming = true;
    while (!range.outcome && range.next_consumed < range.batches.size() && range.batches[range.next_consumed].ready) {
        Batch& batch{range.batches[range.next_consumed]};
        const int32_t first{range.First(range.next_consumed)};
        lock.unlock();
        std::exception_ptr error;
        try {
            for (size_t i = 0; i < batch.expanded; ++i) range.consume(first + static_cast<int32_t>(i), batch.positions[i]);
            for (const auto& [key_exp, positions] : batch.derived.GetCachedDerivedExtPubKeys()) {
                for (const auto& [pos, xpub] : positions) range.derived.CacheDerivedExtPubKey(key_exp, pos, xpub);
            }
        } catch (...) {
            error = std::current_exception();
        }
        const bool failed{batch.failed};
        batch = Batch{};
        lock.lock();
        ++range.next_consumed;
        if (error || failed) {
            range.error = error;
            range.outcome = RangeExpansion::FAILED;
            range.ended = true;
        }
    }
    if (!range.outcome && range.next_consumed == range.batches.size()) {
        // Every batch was consumed, so none is being expanded: the positions' keys can go.
        lock.unlock();
        range.lean = range.cache.WithoutDerivableExtPubKeys();
        range.cache = DescriptorCache{};
        lock.lock();
        range.outcome = RangeExpansion::DONE;
    }
    range.consuming = false;
}

RangeExpansion RangeExpansionPool::Wait(Range& range, DescriptorCache& derived, DescriptorCache& lean)
{
    {
        std::unique_lock lock{m_mutex};
        while (!range.Settled()) {
            if (!RunNextBatch(lock)) m_cv.wait(lock);
        }
        std::erase_if(m_ranges, [&](const auto& queued) { return queued.get() == &range; });
    }
    lean = range.lean ? std::move(*range.lean) : range.cache.WithoutDerivableExtPubKeys();
    derived = std::move(range.derived);
    if (range.error) std::rethrow_exception(range.error);
    return *range.outcome;
}

} // namespace wallet
