// Expanding whole stored ranges of descriptors from their caches, as a wallet does when it loads:
// the positions are expanded on worker threads, which is where the time goes (the tweak of every
// taproot output key, and public derivations the cache lacks), while the loading thread reads the
// wallet's next records. Each range is handed, in position order, to its consumer on one thread at a
// time. A pool is used by one loading thread; its consumers run on its workers and on that thread.
#ifndef ZELTAR_WALLET_DESCRIPTOR_RANGE_EXPANSION_H
#define ZELTAR_WALLET_DESCRIPTOR_RANGE_EXPANSION_H

#include <pubkey.h>
#include <script/descriptor.h>
#include <script/script.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wallet {

/** The output scripts of one position and the public keys they use. */
struct ExpandedPosition {
    std::vector<CScript> scripts;
    std::vector<CPubKey> pubkeys;
};

enum class RangeExpansion {
    DONE,
    /** A position did not expand from the cache; the positions before it were handed over. */
    FAILED,
    /** The pool's stop said so between two batches of positions. */
    STOPPED,
};

class RangeExpansionPool
{
public:
    /** Called in position order, never on two threads at once for one range; what it throws ends the range. */
    using Consumer = std::function<void(int32_t, ExpandedPosition&)>;
    struct Range;

    /**
     * At most workers threads besides the waiting one; none is started before a range needs it. stop
     * is asked, from any of them, before each batch of positions.
     */
    RangeExpansionPool(unsigned int workers, std::function<bool()> stop);
    /** Ranges not waited for are given up; the threads end before it returns. */
    ~RangeExpansionPool();
    RangeExpansionPool(const RangeExpansionPool&) = delete;
    RangeExpansionPool& operator=(const RangeExpansionPool&) = delete;

    /**
     * Starts expanding the positions [begin, end) of desc from cache. desc and whatever consume
     * refers to must live until the range is waited for or the pool is gone.
     */
    std::shared_ptr<Range> Submit(const Descriptor& desc, DescriptorCache cache, int32_t begin, int32_t end, Consumer consume);

    /**
     * Waits for the range, expanding positions of any range meanwhile. Rethrows what its consumer
     * threw. derived gets the keys of positions that had to be derived from a cached parent, and
     * lean the range's cache without the positions' keys that follow from a parent.
     */
    RangeExpansion Wait(Range& range, DescriptorCache& derived, DescriptorCache& lean);

private:
    /** Runs one batch of the first range with work left; false when there is none. Takes the lock. */
    bool RunNextBatch(std::unique_lock<std::mutex>& lock);
    void Drain(Range& range, std::unique_lock<std::mutex>& lock);
    void WorkerLoop();

    const unsigned int m_max_workers;
    const std::function<bool()> m_stop;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_quit{false};
    // Ranges in the order submitted, as their waits come: the earliest gets the threads first.
    std::deque<std::shared_ptr<Range>> m_ranges;
    std::vector<std::thread> m_workers;
};

} // namespace wallet

#endif // ZELTAR_WALLET_DESCRIPTOR_RANGE_EXPANSION_H
