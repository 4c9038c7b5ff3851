// First addresses for a node that knows few: the "dnsseed" thread, which gives -seednode a head
// start and then asks the chain's DNS seeds while outbound peers are lacking, the fixed-seed
// decoding, and the connection manager's two address answers (ban-filtered, cached per network key).
#include <net_node.h>

#include <addrman.h>
#include <banman.h>
#include <common/args.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <netbase.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/threadinterrupt.h>
#include <util/time.h>

#include <algorithm>
#include <chrono>

namespace {
using namespace std::chrono_literals;

// The seeding thread gives -seednode peers up to 30 seconds, then walks a shuffled copy of the
// chain's seed names in batches and stops when a check between batches finds two full outbound
// peers. Lookup results go into m_addrman with a backdated time; behind a name proxy, or after an
// empty lookup, the seed name goes to AddAddrFetch instead. The thread sleeps only through
// m_network_interrupt, so an interrupt ends it early. ConvertSeeds works on its input alone, while
// the two address getters read m_addrman, and the cached one keeps its answers in
// m_addr_response_caches.
constexpr std::chrono::seconds SEED_NODE_HEAD_START{30};
constexpr std::chrono::milliseconds SEED_NODE_POLL{500};
constexpr int SEEDING_ENOUGH_PEERS{2};
constexpr int SEEDS_PER_BATCH{3};
constexpr size_t BIG_ADDRMAN{1000};
constexpr std::chrono::seconds SMALL_ADDRMAN_WAIT{11};
constexpr std::chrono::seconds BIG_ADDRMAN_WAIT{300};
constexpr std::chrono::seconds SEED_WAIT_STEP{11};
constexpr unsigned int MAX_SEED_RESULTS{32};
// NETWORK and WITNESS: the peers a seed should hand out.
constexpr uint64_t SEED_SERVICE_BITS{NODE_NETWORK | NODE_WITNESS};
constexpr std::chrono::seconds NETWORK_REACTIVATION_POLL{1};

// Fixed seeds get an age of 7 days up to just under 14: 604,800 seconds plus a draw from 0 to
// 604,799.
constexpr int64_t FIXED_SEED_MIN_AGE{604'800};
constexpr uint64_t FIXED_SEED_AGE_RANGE{604'800};
constexpr int64_t DNS_SEED_MIN_AGE{259'200};
constexpr int64_t DNS_SEED_AGE_RANGE{345'600};

// In microseconds: 21 hours fixed, plus a random part below 6 hours.
constexpr std::chrono::microseconds ADDR_CACHE_LIFETIME{75'600'000'000};
constexpr int64_t ADDR_CACHE_SPREAD_US{21'600'000'000};
} // namespace

std::vector<CAddress> ConvertSeeds(std::span<const uint8_t> data)
{
    FastRandomContext rng;
    std::vector<CAddress> seeds;
    SpanReader reader{data};
    static constexpr CNetAddr::SerParams ADDR_V2{CNetAddr::Encoding::V2};
    SerParamsStream stream{reader, ADDR_V2};
    const int64_t now{GetTimeSeconds()};
    // The bytes hold entries back to back with no count in front, so only the end of the stream
    // ends the loop. Empty data gives an empty vector.
    while (!stream.empty()) {
        CService service;
        stream >> service;
        // 20 bits cover a week; values beyond it are drawn again so every age is equally likely.
        uint64_t r;
        do {
            r = rng.Bits(20);
        } while (r >= FIXED_SEED_AGE_RANGE);
        CAddress addr{service, NODE_NETWORK | NODE_WITNESS, now - FIXED_SEED_MIN_AGE - static_cast<int64_t>(r)};
        LogDebug(KXLog::NET, "Added hardcoded seed: %s\n", addr.ToStringAddrPort());
        seeds.push_back(addr);
    }
    return seeds;
}

std::vector<CAddress> CConnman::GetAddresses(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                             bool filtered) const
{
    std::vector<CAddress> addresses{m_addrman.GetAddr(max_addresses, max_pct, network, filtered)};
    // The ban filter runs after the sampling and nothing is drawn to replace what it removes, so a
    // sample of 1000 with 30 banned entries returns 970. Without a ban manager the sample is
    // returned as it is.
    if (m_banman) {
        std::erase_if(addresses, [&](const CAddress& addr) { return m_banman->IsDiscouraged(addr) || m_banman->IsBanned(addr); });
    }
    return addresses;
}

std::vector<CAddress> CConnman::GetAddressesCached(const CNode& requestor, size_t max_addresses, size_t max_pct)
{
    const auto now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
    // A new network key gets an entry with expiry 0, which lies before now, so its first request
    // fills the cache. The size limits count only on a refill: until the expiry, later callers
    // with the same key get the stored list whatever limits they pass.
    CachedAddrResponse& cache{m_addr_response_caches[requestor.m_network_key]};
    if (cache.m_expiration_time < now) {
        cache.m_addresses = GetAddresses(max_addresses, max_pct, std::nullopt);
        // A spread expiry keeps an observer from lining up caches of different networks.
        cache.m_expiration_time = now + ADDR_CACHE_LIFETIME + std::chrono::microseconds{FastRandomContext{}.Below(ADDR_CACHE_SPREAD_US)};
    }
    return cache.m_addresses;
}

void CConnman::ThreadDNSAddressSeed()
{
    FastRandomContext rng;
    // Stays 0 without -seednode, so the early return before the seed loop needs the head start to
    // have found peers.
    int outbound_count{0};

    if (!globalArgs.GetOptionList("-seednode").empty()) {
        const auto start{NodeClock::now()};
        LogInfo("-seednode enabled. Trying the provided seeds for %d seconds before defaulting to the dnsseeds.\n",
                SEED_NODE_HEAD_START.count());
        while (!m_network_interrupt->Interrupted()) {
            if (!m_network_interrupt->SleepFor(SEED_NODE_POLL)) return;
            // The deadline is tested before the count, so leaving through it keeps the previous
            // count, which was below the threshold, and the DNS seeds are not skipped.
            if (NodeClock::now() > start + SEED_NODE_HEAD_START) {
                LogInfo("Couldn't connect to enough peers via seed nodes. Handing fetch logic to the DNS seeds.\n");
                break;
            }
            outbound_count = CountFullOutboundPeers();
            if (outbound_count >= SEEDING_ENOUGH_PEERS) {
                LogInfo("P2P peers available. Finished fetching data from seed nodes.\n");
                break;
            }
        }
    }

    std::vector<std::string> seeds{m_chain_params.dnsSeeds};
    std::shuffle(seeds.begin(), seeds.end(), rng);
    int seeds_now{0};
    // A count covering all seeds means no batch wait: with 7 seeds it falls from 7 to 0 just as
    // the loop ends. Otherwise it starts at 0 and the loop refills it with 3, so 7 seeds are
    // preceded by a wait at the first, fourth and seventh. A nonzero count also overrides the skip
    // below, even when enough peers are connected.
    if (globalArgs.GetOptionBoolOr("-forcednsseed", false) || m_addrman.Count() == 0) seeds_now = static_cast<int>(seeds.size());

    if (outbound_count >= SEEDING_ENOUGH_PEERS && seeds_now == 0) {
        LogInfo("Skipping DNS seeds. Enough peers have been found\n");
        return;
    }

    int found{0};
    // Chosen once, before any seed is asked: 999 known addresses give 11 seconds and 1000 give
    // 300. Addresses added by the loop do not lengthen later waits.
    const std::chrono::seconds wait{m_addrman.Count() < BIG_ADDRMAN ? SMALL_ADDRMAN_WAIT : BIG_ADDRMAN_WAIT};
    for (const std::string& seed : seeds) {
        if (seeds_now == 0) {
            seeds_now = SEEDS_PER_BATCH;
            if (m_addrman.Count() != 0) {
                LogInfo("Waiting %d seconds before querying DNS seeds.\n", wait.count());
                std::chrono::seconds remaining{wait};
                while (remaining > 0s) {
                    // Short steps let the peer count be checked during a long wait: 300 seconds
                    // become 27 steps of 11 and a last one of 3.
                    const std::chrono::seconds step{std::min(SEED_WAIT_STEP, remaining)};
                    if (!m_network_interrupt->SleepFor(step)) return;
                    remaining -= step;
                    if (CountFullOutboundPeers() >= SEEDING_ENOUGH_PEERS) {
                        // Only lookup results count as found, so seeds handed to AddAddrFetch
                        // leave this at 0.
                        if (found > 0) {
                            LogInfo("%d addresses found from DNS seeds\n", found);
                            LogInfo("P2P peers available. Finished DNS seeding.\n");
                        } else {
                            LogInfo("P2P peers available. Skipped DNS seeding.\n");
                        }
                        return;
                    }
                }
            }
        }

        if (m_network_interrupt->Interrupted()) return;
        // The seed in hand is kept while networking is off and is asked once it returns.
        if (!m_network_active) {
            LogInfo("Waiting for network to be reactivated before querying DNS seeds.\n");
            do {
                if (!m_network_interrupt->SleepFor(NETWORK_REACTIVATION_POLL)) return;
            } while (!m_network_active);
        }

        LogInfo("Loading addresses from DNS seed %s\n", seed);
        if (HaveNameProxy()) {
            // The proxy resolves the name when the addr-fetch connection is made.
            AddAddrFetch(seed);
        } else {
            // The service bits are put in front of the name in hex, so a mask of 0x9 would turn
            // seed.example into x9.seed.example.
            const std::string host{tinyformat::FormatToString("x%x.%s", SEED_SERVICE_BITS, seed)};
            CNetAddr source;
            source.SetInternal(host);
            const std::vector<CNetAddr> resolved{LookupHost(host, MAX_SEED_RESULTS, /*allow_lookup=*/true)};
            // The fallback uses the plain seed name, without the service prefix.
            if (resolved.empty()) {
                AddAddrFetch(seed);
            } else {
                std::vector<CAddress> addresses;
                addresses.reserve(resolved.size());
                const int64_t now{GetTimeSeconds()};
                for (const CNetAddr& ip : resolved) {
                    // The lookup gives addresses without ports, so the chain's default port is
                    // assumed. The age runs from 259,200 to 604,799 seconds, that is 3 days to
                    // just under 7.
                    addresses.emplace_back(CService{ip, m_chain_params.defaultPort}, SEED_SERVICE_BITS,
                                           now - DNS_SEED_MIN_AGE - rng.Below(DNS_SEED_AGE_RANGE));
                    ++found;
                }
                m_addrman.Add(addresses, source);
            }
        }
        --seeds_now;
    }
    LogInfo("%d addresses found from DNS seeds\n", found);
}
