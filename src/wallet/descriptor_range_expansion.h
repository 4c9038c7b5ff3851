// Expanding a whole stored range of a descriptor from its cache, as a wallet does when it loads:
// the positions are expanded on worker threads, which is where the time goes (the tweak of every
// taproot output key, and public derivations the cache lacks), and handed back in position order
// on the calling thread, which fills the wallet's maps. No state beyond one call.
#ifndef ZELTAR_WALLET_DESCRIPTOR_RANGE_EXPANSION_H
#define ZELTAR_WALLET_DESCRIPTOR_RANGE_EXPANSION_H

#include <pubkey.h>
#include <script/descriptor.h>
#include <script/script.h>

#include <cstdint>
#include <functional>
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
    /** stop said so between two batches of positions. */
    STOPPED,
};

/**
 * Expands the positions [begin, end) of desc from cache alone and calls consume for each, in order,
 * on the calling thread; what consume throws ends the expansion and passes on. The keys of positions
 * that had to be derived from a cached parent are added to derived. stop is asked on the calling
 * thread between batches. Uses at most max_threads threads, the calling one included.
 */
RangeExpansion ExpandRangeFromCache(const Descriptor& desc, const DescriptorCache& cache, int32_t begin, int32_t end, unsigned int max_threads,
                                    const std::function<bool()>& stop, const std::function<void(int32_t, ExpandedPosition&)>& consume,
                                    DescriptorCache& derived);

} // namespace wallet

#endif // ZELTAR_WALLET_DESCRIPTOR_RANGE_EXPANSION_H
