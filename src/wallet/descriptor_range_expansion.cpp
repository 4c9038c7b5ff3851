#include <wallet/descriptor_range_expansion.h>

#include <script/signingprovider.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>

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
    batch.positions.resize(static_cast<size_t>(last - first));
    try {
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
    } catch (const std::exception&) {
        // Out of memory on a worker: the caller reports the position as not expanding.
        batch.failed = true;
    }
}

} // namespace

RangeExpansion ExpandRangeFromCache(const Descriptor& desc, const DescriptorCache& cache, int32_t begin, int32_t end, unsigned int max_threads,
                                    const std::function<bool()>& stop, const std::function<void(int32_t, ExpandedPosition&)>& consume,
                                    DescriptorCache& derived)
{
    if (end <= begin) return RangeExpansion::DONE;
    const size_t batch_count{static_cast<size_t>((int64_t{end} - begin + BATCH_SIZE - 1) / BATCH_SIZE)};
    std::vector<Batch> batches(batch_count);
    std::atomic<size_t> next{0};
    std::atomic<bool> quit{false};
    std::mutex mutex;
    std::condition_variable ready_cv;

    const auto take_batch{[&]() {
        const size_t index{next.fetch_add(1)};
        if (index >= batch_count || quit.load()) return false;
        const int32_t first{static_cast<int32_t>(begin + int64_t{BATCH_SIZE} * static_cast<int64_t>(index))};
        ExpandBatch(desc, cache, first, static_cast<int32_t>(std::min<int64_t>(end, int64_t{first} + BATCH_SIZE)), quit, batches[index]);
        {
            std::lock_guard lock{mutex};
            batches[index].ready = true;
        }
        ready_cv.notify_all();
        return true;
    }};

    std::vector<std::thread> workers;
    const size_t helpers{std::min<size_t>(batch_count - 1, std::max(max_threads, 1u) - 1)};
    struct Joiner {
        std::atomic<bool>& quit;
        std::vector<std::thread>& threads;
        ~Joiner()
        {
            quit = true;
            for (std::thread& thread : threads) thread.join();
        }
    } joiner{quit, workers};
    for (size_t i = 0; i < helpers; ++i) {
        workers.emplace_back([&] {
            while (take_batch()) {}
        });
    }

    for (size_t index = 0; index < batch_count; ++index) {
        Batch& batch{batches[index]};
        while (true) {
            {
                std::lock_guard lock{mutex};
                if (batch.ready) break;
            }
            // The calling thread expands too while its next batch is under way elsewhere.
            if (!take_batch()) {
                std::unique_lock lock{mutex};
                ready_cv.wait(lock, [&] { return batch.ready; });
                break;
            }
        }
        const int32_t first{static_cast<int32_t>(begin + int64_t{BATCH_SIZE} * static_cast<int64_t>(index))};
        // On a failure the positions before it are handed over, as expanding one by one would.
        for (size_t i = 0; i < batch.expanded; ++i) consume(first + static_cast<int32_t>(i), batch.positions[i]);
        if (batch.failed) return RangeExpansion::FAILED;
        for (const auto& [key_exp, positions] : batch.derived.GetCachedDerivedExtPubKeys()) {
            for (const auto& [pos, xpub] : positions) derived.CacheDerivedExtPubKey(key_exp, pos, xpub);
        }
        batch = Batch{};
        if (index + 1 < batch_count && stop()) return RangeExpansion::STOPPED;
    }
    return RangeExpansion::DONE;
}

} // namespace wallet
