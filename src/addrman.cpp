// The address manager's operations: placement hashes and quality of an entry, then the table
// updates (add, good, attempts, eviction to and from tried), selection, collision resolution,
// sampling, the queries, the consistency check and the stored form. Every public operation runs
// under m_mutex.
#include <addrman.h>
#include <addrman_impl.h>

#include <clientversion.h>
#include <crypto/common.h>
#include <hash.h>
#include <logging.h>
#include <logging/timer.h>
#include <netgroup.h>
#include <streams.h>
#include <support/cleanse.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <source_location>

namespace {

/** The first 8 bytes of the double SHA-256 of what was written, little-endian. */
uint64_t CheapHash(const HashWriter& writer)
{
    const uint256 hash{writer.GetHash()};
    return ReadLE64(hash.begin());
}

/** What Select and SelectCollisionToTest give when there is nothing to choose. */
std::pair<CAddress, int64_t> EmptyResult()
{
    return {CAddress{CService{}, 0, 100'000'000}, 0};
}

} // namespace

int AddrInfo::ComputeTriedBucket(const uint256& key, const NetGroupManager& netgroup) const
{
    // Two hashes in turn: the first maps the address's own key to one of TRIED_SPREAD_PER_GROUP
    // numbers, the second mixes that number with the network group. All addresses of one group
    // therefore share at most that many tried buckets: with a spread of 8, thousands of them would
    // still reach no more than 8.
    const uint64_t hash1{CheapHash(HashWriter{} << key << GetKey())};
    const uint64_t hash2{CheapHash(HashWriter{} << key << netgroup.GetGroup(*this) << uint64_t{hash1 % TRIED_SPREAD_PER_GROUP})};
    return static_cast<int>(hash2 % TRIED_TABLE_BUCKETS);
}

int AddrInfo::ComputeNewBucket(const uint256& key, const CNetAddr& source, const NetGroupManager& netgroup) const
{
    // Addresses heard from one source group reach at most NEW_SPREAD_PER_SOURCE_GROUP buckets, and
    // one address group told by one source group lands in a single bucket. Because the source
    // counts, the same address from different sources can occupy several buckets, which is what
    // nRefCount counts.
    const std::vector<unsigned char> source_group{netgroup.GetGroup(source)};
    const uint64_t hash1{CheapHash(HashWriter{} << key << netgroup.GetGroup(*this) << source_group)};
    const uint64_t hash2{CheapHash(HashWriter{} << key << source_group << uint64_t{hash1 % NEW_SPREAD_PER_SOURCE_GROUP})};
    return static_cast<int>(hash2 % NEW_TABLE_BUCKETS);
}

int AddrInfo::ComputeBucketPosition(const uint256& key, bool is_new, int bucket) const
{
    // The slot depends on table, bucket and address but not on the source, so an address has
    // exactly one possible slot in each bucket. MakeTried and CheckAddrman rely on this to test a
    // bucket without scanning it.
    const uint8_t table{static_cast<uint8_t>(is_new ? 'N' : 'K')};
    const uint64_t hash{CheapHash(HashWriter{} << key << table << static_cast<uint32_t>(bucket) << GetKey())};
    return static_cast<int>(hash % SLOTS_PER_BUCKET);
}

bool AddrInfo::IsLowQuality(int64_t now) const
{
    // Never drop an address that was tried within the last minute: its test may still be running.
    if (now - timeLastAttempt <= 60) return false;
    // In turn: a time more than ten minutes ahead of the clock, a time older than STALE_HORIZON,
    // enough attempts without any success, and enough failures since a success that is long past.
    // Good_ resets nAttemptCount, so it counts failures since the last success.
    if (nTime > now + 10 * 60) return true;
    if (now - nTime > STALE_HORIZON) return true;
    if (timeLastSuccess == 0 && nAttemptCount >= MAX_RETRIES_WITHOUT_SUCCESS) return true;
    if (now - timeLastSuccess > FAILURE_WINDOW && nAttemptCount >= MAX_RECENT_FAILURES) return true;
    return false;
}

double AddrInfo::GetSelectionChance(int64_t now) const
{
    // An entry tried less than ten minutes ago keeps 1% of its chance, so repeated selection moves
    // on to others. Each counted failure multiplies by 0.66: three leave about 0.29, eight or more
    // about 0.036. Select_ scales the value up until some entry is accepted.
    const double base{now - timeLastAttempt < 10 * 60 ? 0.01 : 1.0};
    // Capped, so that no entry falls below about 1/28 of its base chance.
    return base * std::pow(0.66, std::min(nAttemptCount, 8));
}

CServiceHash::CServiceHash()
{
    std::tie(m_k0, m_k1) = DrawSipHashKeys();
}

size_t CServiceHash::operator()(const CService& service) const
{
    const unsigned char net{static_cast<unsigned char>(service.m_net)};
    // High byte first, by shifts, so the hashed bytes do not depend on the host's byte order: port
    // 8333 (0x208D) gives 0x20, 0x8D.
    const unsigned char port[2]{static_cast<unsigned char>(service.port >> 8), static_cast<unsigned char>(service.port & 0xFF)};
    return SipHasher{m_k0, m_k1}
        .Write(std::span{&net, 1})
        .Write(std::span<const unsigned char>{service.m_addr.data(), service.m_addr.size()})
        .Write(port)
        .Finalize();
}

AddrManImpl::AddrManImpl(const NetGroupManager& netgroup, bool deterministic, int32_t check_ratio)
    : m_rng{deterministic}, m_check_ratio{check_ratio}, m_netgroup{netgroup}
{
    if (deterministic) {
        // The value 1 as stored: fixed across runs and never all zero.
        m_bucket_key.begin()[0] = 1;
    } else {
        m_rng.FillBytes(std::span<unsigned char>{m_bucket_key.begin(), m_bucket_key.size()});
    }
    // -1 marks an empty slot in both tables. Zero would not do, since 0 is a valid id: Unserialize
    // gives it to the first new record.
    for (auto& bucket : vvNew) std::fill(std::begin(bucket), std::end(bucket), nid_type{-1});
    for (auto& bucket : vvTried) std::fill(std::begin(bucket), std::end(bucket), nid_type{-1});
}

AddrManImpl::~AddrManImpl()
{
    WipeMemory(m_bucket_key.begin(), m_bucket_key.size());
}

std::string AddrManImpl::MappedAsText(const CNetAddr& addr) const
{
    const uint32_t as{m_netgroup.GetMappedAS(addr)};
    return as == 0 ? std::string{} : tinyformat::FormatToString(" mapped to AS%i", as);
}

AddrInfo* AddrManImpl::FindEntry(const CService& service, nid_type* id)
{
    // Matches on the service alone and sets *id only on a hit. The pointer leads into mapInfo, so
    // it must not be used once DeleteEntry has run for that id.
    const auto it{mapIdByService.find(service)};
    if (it == mapIdByService.end()) return nullptr;
    if (id) *id = it->second;
    const auto info{mapInfo.find(it->second)};
    return info == mapInfo.end() ? nullptr : &info->second;
}

AddrInfo* AddrManImpl::CreateEntry(const CAddress& addr, const CNetAddr& source, nid_type* id)
{
    // The entry is now known to every index and counted as new, but holds no slot yet. The caller
    // must place it or delete it before the operation ends, or CheckAddrman reports -4. Ids are
    // not handed out twice, so a stale id left in m_collisions finds nothing rather than another
    // entry.
    const nid_type new_id{nNextId++};
    AddrInfo& info{mapInfo.emplace(new_id, AddrInfo{addr, source}).first->second};
    mapIdByService[addr] = new_id;
    info.nRandomIndex = static_cast<int32_t>(vRandom.size());
    vRandom.push_back(new_id);
    ++nNew;
    ++m_counts_by_network[addr.GetNetwork()].new_count;
    if (id) *id = new_id;
    return &info;
}

void AddrManImpl::DeleteEntry(nid_type id)
{
    const auto it{mapInfo.find(id)};
    Assert(it != mapInfo.end());
    AddrInfo& info{it->second};
    Assert(!info.fInTried);
    Assert(info.nRefCount == 0);
    // Moving the id to the end lets pop_back remove it in constant time without shifting other
    // indices. The count and mapIdByService are updated while info still exists; erasing it from
    // mapInfo comes after them.
    SwapRandomSlots(static_cast<size_t>(info.nRandomIndex), vRandom.size() - 1);
    --m_counts_by_network[info.GetNetwork()].new_count;
    vRandom.pop_back();
    mapIdByService.erase(info);
    mapInfo.erase(it);
    --nNew;
}

void AddrManImpl::SwapRandomSlots(size_t i, size_t j)
{
    if (i == j) return;
    Assert(i < vRandom.size() && j < vRandom.size());
    const nid_type id_i{vRandom[i]};
    const nid_type id_j{vRandom[j]};
    // Each entry records where its id sits in vRandom, so both sides change together: swapping 2
    // and 5 makes the entry from slot 2 record 5 and the other 2. CheckAddrman reports a mismatch
    // as -14.
    mapInfo.at(id_i).nRandomIndex = static_cast<int32_t>(j);
    mapInfo.at(id_j).nRandomIndex = static_cast<int32_t>(i);
    vRandom[i] = id_j;
    vRandom[j] = id_i;
}

nid_type AddrManImpl::EntryAt(bool tried, int bucket, int position) const
{
    // An index out of range reads as an empty slot, so callers need no bounds check of their own.
    if (position < 0 || position >= SLOTS_PER_BUCKET || bucket < 0) return -1;
    if (tried) return bucket < TRIED_TABLE_BUCKETS ? vvTried[bucket][position] : -1;
    return bucket < NEW_TABLE_BUCKETS ? vvNew[bucket][position] : -1;
}

// Drops the reference held by one slot; if it was the entry's last, the entry is deleted too, and
// ids or pointers the caller holds for it are dead afterwards. The slot is emptied first so that
// no slot names a deleted id.
void AddrManImpl::ClearNew(int bucket, int position)
{
    const nid_type id{vvNew[bucket][position]};
    if (id == -1) return;
    AddrInfo& info{mapInfo.at(id)};
    Assert(info.nRefCount > 0);
    --info.nRefCount;
    vvNew[bucket][position] = -1;
    LogDebug(KXLog::ADDRMAN, "Removed %s from new[%i][%i]\n", info.ToStringAddrPort(), bucket, position);
    if (info.nRefCount == 0) DeleteEntry(id);
}

// Finds or creates the entry, decides whether it may gain a reference, then tries the one slot
// that address and source allow. True only when a slot was newly filled: refreshing the time or
// services of a known entry alone gives false.
bool AddrManImpl::AddSingle(const CAddress& addr, const CNetAddr& source, int64_t penalty)
{
    if (!addr.IsRoutable()) return false;

    nid_type id{-1};
    AddrInfo* info{FindEntry(addr, &id)};

    // A peer announcing itself is not penalised.
    if (static_cast<const CNetAddr&>(addr) == source) penalty = 0;

    if (info) {
        // The stored time moves only if the report is newer by more than interval plus penalty.
        // With a penalty of two hours, a report from the last day must be over three hours newer
        // than the stored time, and is then stored two hours older than reported.
        const bool currently_online{NodeClock::now() - NodeClock::time_point{std::chrono::seconds{addr.nTime}} < std::chrono::hours{24}};
        const int64_t update_interval{currently_online ? 60 * 60 : 24 * 60 * 60};
        if (info->nTime < addr.nTime - update_interval - penalty) {
            info->nTime = std::max<int64_t>(0, addr.nTime - penalty);
        }
        // Service bits from gossip are only ever added here; UpdateServices_ replaces the whole
        // set.
        info->nServices |= addr.nServices;
        if (addr.nTime <= info->nTime) return false;
        if (info->fInTried) return false;
        if (info->nRefCount == MAX_NEW_REFERENCES) return false;
        // Each further reference is twice as hard to get as the one before.
        if (info->nRefCount > 0 && m_rng.Below(uint64_t{1} << info->nRefCount) != 0) return false;
    } else {
        info = CreateEntry(addr, source, &id);
        info->nTime = std::max<int64_t>(0, info->nTime - penalty);
    }

    // The bucket comes from the source of this report, not from the source stored in the entry;
    // that is how a further reference can land in another bucket.
    const int bucket{info->ComputeNewBucket(m_bucket_key, source, m_netgroup)};
    const int position{info->ComputeBucketPosition(m_bucket_key, true, bucket)};
    const nid_type occupant{vvNew[bucket][position]};
    if (occupant == id) return false;

    bool take{occupant == -1};
    if (!take) {
        const AddrInfo& existing{mapInfo.at(occupant)};
        // An occupant gives way if it is of low quality, or if it has other slots while the
        // newcomer has none, in which case neither address is lost.
        take = existing.IsLowQuality(GetTimeSeconds()) || (existing.nRefCount > 1 && info->nRefCount == 0);
    }
    if (!take) {
        // A newly created entry that found no slot is removed again; one with references elsewhere
        // stays.
        if (info->nRefCount == 0) DeleteEntry(id);
        return false;
    }
    ClearNew(bucket, position);
    ++info->nRefCount;
    vvNew[bucket][position] = id;
    LogDebug(KXLog::ADDRMAN, "Added %s%s to new[%i][%i]\n", addr.ToStringAddrPort(), MappedAsText(addr), bucket, position);
    return true;
}

bool AddrManImpl::Add_(const std::vector<CAddress>& addresses, const CNetAddr& source, int64_t penalty)
{
    int added{0};
    for (const CAddress& addr : addresses) added += AddSingle(addr, source, penalty) ? 1 : 0;
    if (added > 0) {
        LogDebug(KXLog::ADDRMAN, "Added %i addresses (of %i) from %s: %i tried, %i new\n", added, addresses.size(), source.ToStringAddr(), nTried, nNew);
    }
    return added > 0;
}

// Moves an entry from new to tried; it must not be in tried yet. All its new slots are freed
// first, and an occupant of its tried slot goes back to new, so no address is forgotten unless
// that return pushes the last reference of a third entry out of its slot.
void AddrManImpl::MakeTried(AddrInfo& info, nid_type id)
{
    // The entry's references lie in buckets of its sources; its slot in every bucket is fixed.
    const int start{info.ComputeNewBucket(m_bucket_key, m_netgroup)};
    // Starts at the bucket of the entry's stored source, the likeliest holder, and stops once no
    // reference is left. The modulo wraps past the last bucket, so each bucket is visited at most
    // once.
    for (int n = 0; n < NEW_TABLE_BUCKETS && info.nRefCount > 0; ++n) {
        const int bucket{(start + n) % NEW_TABLE_BUCKETS};
        const int position{info.ComputeBucketPosition(m_bucket_key, true, bucket)};
        if (vvNew[bucket][position] == id) {
            vvNew[bucket][position] = -1;
            --info.nRefCount;
        }
    }
    --nNew;
    --m_counts_by_network[info.GetNetwork()].new_count;
    Assert(info.nRefCount == 0);

    const int tried_bucket{info.ComputeTriedBucket(m_bucket_key, m_netgroup)};
    const int tried_position{info.ComputeBucketPosition(m_bucket_key, false, tried_bucket)};
    const nid_type evicted_id{vvTried[tried_bucket][tried_position]};
    if (evicted_id != -1) {
        const auto it{mapInfo.find(evicted_id)};
        Assert(it != mapInfo.end());
        AddrInfo& evicted{it->second};
        evicted.fInTried = false;
        vvTried[tried_bucket][tried_position] = -1;
        --nTried;
        --m_counts_by_network[evicted.GetNetwork()].tried_count;

        // The evicted entry goes to the bucket of its stored source, and whatever holds that slot
        // is cleared without a quality test, since an address that has worked before takes
        // precedence. It returns with this single reference, however many it had before entering
        // tried.
        const int new_bucket{evicted.ComputeNewBucket(m_bucket_key, m_netgroup)};
        const int new_position{evicted.ComputeBucketPosition(m_bucket_key, true, new_bucket)};
        ClearNew(new_bucket, new_position);
        Assert(vvNew[new_bucket][new_position] == -1);
        evicted.nRefCount = 1;
        vvNew[new_bucket][new_position] = evicted_id;
        ++nNew;
        ++m_counts_by_network[evicted.GetNetwork()].new_count;
        LogDebug(KXLog::ADDRMAN, "Moved %s from tried[%i][%i] to new[%i][%i] to make space\n",
                 evicted.ToStringAddrPort(), tried_bucket, tried_position, new_bucket, new_position);
    }
    vvTried[tried_bucket][tried_position] = id;
    ++nTried;
    info.fInTried = true;
    ++m_counts_by_network[info.GetNetwork()].tried_count;
}

bool AddrManImpl::Good_(const CService& service, bool test_before_evict, int64_t time)
{
    // Set before the lookup, so a success with an unknown address counts too: MarkAttempt_
    // compares against it to decide whether failures may be counted again.
    timeLastGood = time;

    nid_type id{-1};
    AddrInfo* info{FindEntry(service, &id)};
    if (!info) return false;

    info->timeLastSuccess = time;
    info->timeLastAttempt = time;
    info->nAttemptCount = 0;

    if (info->fInTried) return false;
    if (info->nRefCount == 0) return false;

    const int tried_bucket{info->ComputeTriedBucket(m_bucket_key, m_netgroup)};
    const int tried_position{info->ComputeBucketPosition(m_bucket_key, false, tried_bucket)};
    const nid_type occupant{vvTried[tried_bucket][tried_position]};
    // An occupied tried slot is not taken over at once: the id is parked until
    // SelectCollisionToTest_ has offered the occupant for a test and ResolveCollisions_ has
    // decided. If the set is full the id is not parked, but the entry stays in new and its times
    // above are already updated.
    if (test_before_evict && occupant != -1) {
        if (m_collisions.size() < MAX_TRIED_COLLISIONS) m_collisions.insert(id);
        const auto it{mapInfo.find(occupant)};
        LogDebug(KXLog::ADDRMAN, "Collision with %s while attempting to move %s to tried table. Collisions=%d\n",
                 it != mapInfo.end() ? it->second.ToStringAddrPort() : std::string{"<unknown-addr>"}, info->ToStringAddrPort(), m_collisions.size());
        return false;
    }
    MakeTried(*info, id);
    LogDebug(KXLog::ADDRMAN, "Moved %s%s to tried[%i][%i]\n", info->ToStringAddrPort(), MappedAsText(*info), tried_bucket, tried_position);
    return true;
}

void AddrManImpl::MarkAttempt_(const CService& service, bool count_failure, int64_t time)
{
    AddrInfo* info{FindEntry(service)};
    if (!info) return;
    info->timeLastAttempt = time;
    // At most one counted failure per entry between two successes of any address, so that a node
    // without connectivity does not pile up failures on every address.
    if (count_failure && info->timeLastCounted < timeLastGood) {
        // Example: with the last success at 50, a failure at 100 is counted and recorded; one at
        // 160 is not, because 100 is no longer below 50. A success of any address at 200 lets the
        // next failure count again.
        info->timeLastCounted = time;
        ++info->nAttemptCount;
    }
}

void AddrManImpl::MarkConnected_(const CService& service, int64_t time)
{
    AddrInfo* info{FindEntry(service)};
    if (!info) return;
    // Only a coarse refresh: the time is gossiped, so fine changes would leak connection times.
    if (time - info->nTime > 20 * 60) info->nTime = time;
}

void AddrManImpl::UpdateServices_(const CService& service, uint64_t services)
{
    AddrInfo* info{FindEntry(service)};
    if (!info) return;
    info->nServices = services;
}

std::pair<CAddress, int64_t> AddrManImpl::Select_(bool new_only, const std::unordered_set<Network>& networks)
{
    if (vRandom.empty()) return EmptyResult();

    // The loop below ends only if the searched table holds at least one candidate, so these counts
    // must rule out the empty cases first, for the requested networks where any are given.
    size_t new_count{static_cast<size_t>(nNew)};
    size_t tried_count{static_cast<size_t>(nTried)};
    if (!networks.empty()) {
        new_count = 0;
        tried_count = 0;
        for (const Network network : networks) {
            const auto it{m_counts_by_network.find(network)};
            if (it == m_counts_by_network.end()) continue;
            new_count += it->second.new_count;
            tried_count += it->second.tried_count;
        }
    }
    if (new_only && new_count == 0) return EmptyResult();
    if (new_count + tried_count == 0) return EmptyResult();

    bool search_tried;
    // When both tables have candidates each gets an even chance whatever its size, so a small
    // tried table is not swamped by a large new one.
    if (new_only || tried_count == 0) {
        search_tried = false;
    } else if (new_count == 0) {
        search_tried = true;
    } else {
        search_tried = m_rng.Bits(1) == 1;
    }

    double chance_factor{1.0};
    while (true) {
        // Bits(8) gives 0 to 255 and Bits(10) gives 0 to 1023. These ranges must cover
        // TRIED_TABLE_BUCKETS and NEW_TABLE_BUCKETS, or some buckets would never be drawn.
        const int bucket{static_cast<int>(m_rng.Bits(search_tried ? 8 : 10))};
        const int start{static_cast<int>(m_rng.Bits(6))};
        const AddrInfo* candidate{nullptr};
        for (int i = 0; i < SLOTS_PER_BUCKET && !candidate; ++i) {
            const nid_type id{EntryAt(search_tried, bucket, (start + i) % SLOTS_PER_BUCKET)};
            if (id == -1) continue;
            const auto it{mapInfo.find(id)};
            if (it == mapInfo.end()) continue;
            if (!networks.empty() && !networks.contains(it->second.GetNetwork())) continue;
            candidate = &it->second;
        }
        if (!candidate) continue;

        // The 30-bit draw is uniform below 2^30, so the test passes with probability chance_factor
        // times the entry's chance. A chance of 0.01 passes once in a hundred at first; after ten
        // refusals the factor is 1.2^10, about 6.2, and it passes about once in sixteen.
        if (static_cast<double>(m_rng.Bits(30)) < chance_factor * candidate->GetSelectionChance(GetTimeSeconds()) * (1 << 30)) {
            LogDebug(KXLog::ADDRMAN, "Selected %s from %s\n", candidate->ToStringAddrPort(), search_tried ? "tried" : "new");
            return {*candidate, candidate->timeLastAttempt};
        }
        // Grows without bound, so even a table of poor entries ends the search.
        chance_factor *= 1.2;
    }
}

std::pair<CAddress, int64_t> AddrManImpl::SelectCollisionToTest_()
{
    if (m_collisions.empty()) return EmptyResult();
    auto it{m_collisions.begin()};
    std::advance(it, m_rng.Below(m_collisions.size()));
    const auto info{mapInfo.find(*it)};
    // The parked entry may have been deleted from new meanwhile. Its id is dropped, and this call
    // gives nothing even if other collisions are waiting.
    if (info == mapInfo.end()) {
        m_collisions.erase(it);
        return EmptyResult();
    }
    const int tried_bucket{info->second.ComputeTriedBucket(m_bucket_key, m_netgroup)};
    const int tried_position{info->second.ComputeBucketPosition(m_bucket_key, false, tried_bucket)};
    // The slot may have emptied since the collision was parked; then there is no one to test.
    const auto occupant{mapInfo.find(vvTried[tried_bucket][tried_position])};
    if (occupant == mapInfo.end()) return EmptyResult();
    // The result is the occupant, not the parked entry: connecting to it shows whether it should
    // keep the slot.
    return {occupant->second, occupant->second.timeLastAttempt};
}

void AddrManImpl::ResolveCollisions_()
{
    // Good_ is called below with test_before_evict false, so it leaves m_collisions alone and the
    // iterator stays valid. A collision that cannot be decided yet keeps its place for the next
    // call.
    for (auto it = m_collisions.begin(); it != m_collisions.end();) {
        bool erase{false};
        const auto found{mapInfo.find(*it)};
        if (found == mapInfo.end()) {
            erase = true;
        } else {
            // A copy: Good_ below changes the entry.
            const AddrInfo info_new{found->second};
            const int tried_bucket{info_new.ComputeTriedBucket(m_bucket_key, m_netgroup)};
            const int tried_position{info_new.ComputeBucketPosition(m_bucket_key, false, tried_bucket)};
            const int64_t now{GetTimeSeconds()};
            if (!info_new.IsValid()) {
                erase = true;
            } else if (vvTried[tried_bucket][tried_position] == -1) {
                Good_(info_new, false, now);
                erase = true;
            } else {
                const AddrInfo& info_old{mapInfo.at(vvTried[tried_bucket][tried_position])};
                // A recent success lets the occupant stay, and the parked entry remains in new. A
                // recent attempt without a recent success counts as a failed test once it is more
                // than 60 seconds old, and the occupant is replaced. With neither, the replacement
                // waits until the parked entry's own success is older than COLLISION_TEST_WINDOW.
                if (now - info_old.timeLastSuccess < TRIED_PROTECTION_WINDOW) {
                    erase = true;
                } else if (now - info_old.timeLastAttempt < TRIED_PROTECTION_WINDOW) {
                    // A test attempt younger than a minute may still succeed.
                    if (now - info_old.timeLastAttempt > 60) {
                        LogDebug(KXLog::ADDRMAN, "Replacing %s with %s in tried table\n", info_old.ToStringAddrPort(), info_new.ToStringAddrPort());
                        Good_(info_new, false, now);
                        erase = true;
                    }
                } else if (now - info_new.timeLastSuccess > COLLISION_TEST_WINDOW) {
                    LogDebug(KXLog::ADDRMAN, "Unable to test; replacing %s with %s in tried table anyway\n", info_old.ToStringAddrPort(), info_new.ToStringAddrPort());
                    Good_(info_new, false, now);
                    erase = true;
                }
            }
        }
        it = erase ? m_collisions.erase(it) : std::next(it);
    }
}

std::vector<CAddress> AddrManImpl::GetAddr_(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered)
{
    // Percentage first, then the cap: 1,000 entries with max_pct 23 and max_addresses 100 give
    // 230, cut to 100. Zero switches a limit off, and the division rounds down, so 3 entries at
    // 23% give none.
    size_t wanted{vRandom.size()};
    if (max_pct != 0) wanted = std::min<size_t>(max_pct, 100) * wanted / 100;
    if (max_addresses != 0) wanted = std::min(wanted, max_addresses);

    const int64_t now{GetTimeSeconds()};
    std::vector<CAddress> addresses;
    // A partial shuffle in place: later calls go on from the order it leaves.
    for (size_t i = 0; i < vRandom.size() && addresses.size() < wanted; ++i) {
        // Each step draws from position i to the end, so an entry is looked at no more than once
        // per call and stopping early costs only the steps taken.
        const size_t j{i + m_rng.Below(vRandom.size() - i)};
        SwapRandomSlots(i, j);
        const AddrInfo& info{mapInfo.at(vRandom[i])};
        // Skipped entries do not count towards wanted, so the loop goes on to the end if need be
        // and the result can be shorter than asked for.
        if (network && info.GetNetClass() != *network) continue;
        if (filtered && info.IsLowQuality(now)) continue;
        addresses.push_back(info);
    }
    LogDebug(KXLog::ADDRMAN, "GetAddr returned %d random addresses\n", addresses.size());
    return addresses;
}

std::vector<std::pair<AddrInfo, EntryLocation>> AddrManImpl::ListEntries_(bool from_tried) const
{
    std::vector<std::pair<AddrInfo, EntryLocation>> entries;
    const int bucket_count{from_tried ? TRIED_TABLE_BUCKETS : NEW_TABLE_BUCKETS};
    for (int bucket = 0; bucket < bucket_count; ++bucket) {
        for (int position = 0; position < SLOTS_PER_BUCKET; ++position) {
            const nid_type id{EntryAt(from_tried, bucket, position)};
            if (id < 0) continue;
            const AddrInfo& info{mapInfo.at(id)};
            // An entry with several references in new is listed once for each slot, each time with
            // its full reference count.
            entries.emplace_back(info, EntryLocation{from_tried, from_tried ? 1 : info.nRefCount, bucket, position});
        }
    }
    return entries;
}

std::optional<EntryLocation> AddrManImpl::LocateEntry_(const CService& service)
{
    const AddrInfo* info{FindEntry(service)};
    if (!info) return std::nullopt;
    if (info->fInTried) {
        const int bucket{info->ComputeTriedBucket(m_bucket_key, m_netgroup)};
        return EntryLocation{true, 1, bucket, info->ComputeBucketPosition(m_bucket_key, false, bucket)};
    }
    // The bucket of the entry's own source: with several references it need not be one that holds it.
    const int bucket{info->ComputeNewBucket(m_bucket_key, m_netgroup)};
    return EntryLocation{false, info->nRefCount, bucket, info->ComputeBucketPosition(m_bucket_key, true, bucket)};
}

size_t AddrManImpl::Count_(std::optional<Network> network, std::optional<bool> in_new) const
{
    // Without a network the totals answer. Per network, the counts are those that CreateEntry,
    // DeleteEntry and MakeTried keep in step; a network without a record counts as 0.
    if (!network) {
        if (!in_new) return vRandom.size();
        return *in_new ? static_cast<size_t>(nNew) : static_cast<size_t>(nTried);
    }
    const auto it{m_counts_by_network.find(*network)};
    if (it == m_counts_by_network.end()) return 0;
    if (!in_new) return it->second.new_count + it->second.tried_count;
    return *in_new ? it->second.new_count : it->second.tried_count;
}

void AddrManImpl::Check() const
{
    if (m_check_ratio == 0) return;
    // Below gives 0 once in m_check_ratio calls on average: a ratio of 1 checks every time, 100
    // about every hundredth time. The draw uses m_rng as well, so the ratio can change what a
    // deterministic instance selects.
    if (m_rng.Below(m_check_ratio) != 0) return;
    const int err{CheckAddrman()};
    if (err != 0) {
        LogError("ADDRMAN CONSISTENCY CHECK FAILED!!! err=%i\n", err);
        FailAssertion(std::source_location::current(), "CheckAddrman() == 0");
    }
}

// Compares the redundant structures with one another and returns 0 or the negative code of the
// first mismatch found. The caller must hold m_mutex.
int AddrManImpl::CheckAddrman() const
{
    const KXLog::Timer<std::chrono::milliseconds> timer{
        "CheckAddrman", tinyformat::FormatToString("new %i, tried %i, total %u", nNew, nTried, vRandom.size()), KXLog::ADDRMAN, false};

    if (vRandom.size() != static_cast<size_t>(nTried) + static_cast<size_t>(nNew)) return -7;

    std::unordered_set<nid_type> tried_ids;
    std::unordered_map<nid_type, int> new_references;
    std::unordered_map<Network, NetworkCounts> recount;
    // The first pass checks each entry against the two indexes and notes in tried_ids and
    // new_references what the tables should contain. The scans below use these notes up, so
    // anything left over is an entry missing from its table.
    for (const auto& [id, info] : mapInfo) {
        if (info.fInTried) {
            if (info.timeLastSuccess == 0) return -1;
            if (info.nRefCount != 0) return -2;
            tried_ids.insert(id);
            ++recount[info.GetNetwork()].tried_count;
        } else {
            if (info.nRefCount < 0 || info.nRefCount > MAX_NEW_REFERENCES) return -3;
            if (info.nRefCount == 0) return -4;
            new_references[id] = info.nRefCount;
            ++recount[info.GetNetwork()].new_count;
        }
        const auto by_service{mapIdByService.find(info)};
        if (by_service == mapIdByService.end() || by_service->second != id) return -5;
        if (info.nRandomIndex < 0 || static_cast<size_t>(info.nRandomIndex) >= vRandom.size() || vRandom[info.nRandomIndex] != id) return -14;
        if (info.timeLastAttempt < 0) return -6;
        if (info.timeLastSuccess < 0) return -8;
    }
    if (tried_ids.size() != static_cast<size_t>(nTried)) return -9;
    if (new_references.size() != static_cast<size_t>(nNew)) return -10;

    for (int bucket = 0; bucket < TRIED_TABLE_BUCKETS; ++bucket) {
        for (int position = 0; position < SLOTS_PER_BUCKET; ++position) {
            const nid_type id{vvTried[bucket][position]};
            if (id == -1) continue;
            // Erased once seen, so a second slot holding the same id fails here too.
            if (!tried_ids.contains(id)) return -11;
            const auto it{mapInfo.find(id)};
            if (it == mapInfo.end() || it->second.ComputeTriedBucket(m_bucket_key, m_netgroup) != bucket) return -17;
            if (it->second.ComputeBucketPosition(m_bucket_key, false, bucket) != position) return -18;
            tried_ids.erase(id);
        }
    }
    for (int bucket = 0; bucket < NEW_TABLE_BUCKETS; ++bucket) {
        for (int position = 0; position < SLOTS_PER_BUCKET; ++position) {
            const nid_type id{vvNew[bucket][position]};
            if (id == -1) continue;
            const auto references{new_references.find(id)};
            if (references == new_references.end()) return -12;
            const auto it{mapInfo.find(id)};
            // Only the slot can be verified here: the bucket depends on the source behind each
            // reference, and an entry stores just one source.
            if (it == mapInfo.end() || it->second.ComputeBucketPosition(m_bucket_key, true, bucket) != position) return -19;
            // Each slot uses up one reference. An id found more often than nRefCount says fails
            // above with -12; one found less often is left over and gives -15.
            if (--references->second == 0) new_references.erase(references);
        }
    }
    if (!tried_ids.empty()) return -13;
    if (!new_references.empty()) return -15;
    if (m_bucket_key.IsNull()) return -16;

    if (m_counts_by_network.size() < recount.size()) return -20;
    for (const auto& [network, counts] : m_counts_by_network) {
        // A record can outlive the last entry of its network, since the counts only fall to zero;
        // such a network is absent from recount and must hold zeros.
        const auto it{recount.find(network)};
        const NetworkCounts expected{it == recount.end() ? NetworkCounts{} : it->second};
        if (counts.new_count != expected.new_count || counts.tried_count != expected.tried_count) return -21;
    }
    return 0;
}

// The locked frame of every public operation: lock, check, body, check, unlock.
#define ADDRMAN_FRAME(body)                \
    const std::lock_guard lock{m_mutex}; \
    Check();                               \
    auto result{body};                     \
    Check();                               \
    return result

#define ADDRMAN_FRAME_VOID(body)           \
    const std::lock_guard lock{m_mutex}; \
    Check();                               \
    body;                                  \
    Check()

bool AddrManImpl::Add(const std::vector<CAddress>& addresses, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    ADDRMAN_FRAME(Add_(addresses, source, time_penalty.count()));
}

bool AddrManImpl::Good(const CService& service, int64_t time)
{
    // Public callers always have the occupant tested before it is evicted; ResolveCollisions_ is
    // what passes false.
    ADDRMAN_FRAME(Good_(service, /*test_before_evict=*/true, time));
}

void AddrManImpl::MarkAttempt(const CService& service, bool count_failure, int64_t time)
{
    ADDRMAN_FRAME_VOID(MarkAttempt_(service, count_failure, time));
}

void AddrManImpl::MarkConnected(const CService& service, int64_t time)
{
    ADDRMAN_FRAME_VOID(MarkConnected_(service, time));
}

void AddrManImpl::UpdateServices(const CService& service, uint64_t services)
{
    ADDRMAN_FRAME_VOID(UpdateServices_(service, services));
}

void AddrManImpl::ResolveCollisions()
{
    ADDRMAN_FRAME_VOID(ResolveCollisions_());
}

std::pair<CAddress, int64_t> AddrManImpl::SelectCollisionToTest()
{
    ADDRMAN_FRAME(SelectCollisionToTest_());
}

std::pair<CAddress, int64_t> AddrManImpl::Select(bool new_only, const std::unordered_set<Network>& networks)
{
    ADDRMAN_FRAME(Select_(new_only, networks));
}

std::vector<CAddress> AddrManImpl::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered)
{
    ADDRMAN_FRAME(GetAddr_(max_addresses, max_pct, network, filtered));
}

std::vector<std::pair<AddrInfo, EntryLocation>> AddrManImpl::ListEntries(bool from_tried)
{
    ADDRMAN_FRAME(ListEntries_(from_tried));
}

std::optional<EntryLocation> AddrManImpl::LocateEntry(const CService& service)
{
    ADDRMAN_FRAME(LocateEntry_(service));
}

size_t AddrManImpl::Count(std::optional<Network> network, std::optional<bool> in_new)
{
    ADDRMAN_FRAME(Count_(network, in_new));
}

#undef ADDRMAN_FRAME
#undef ADDRMAN_FRAME_VOID

AddrMan::AddrMan(const NetGroupManager& netgroup, bool deterministic, int32_t check_ratio)
    : m_impl{std::make_unique<AddrManImpl>(netgroup, deterministic, check_ratio)} {}

// Defined here, where AddrManImpl is a complete type, as destroying m_impl requires.
AddrMan::~AddrMan() = default;

bool AddrMan::Add(const std::vector<CAddress>& addresses, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    return m_impl->Add(addresses, source, time_penalty);
}
bool AddrMan::Good(const CService& service, int64_t time) { return m_impl->Good(service, time); }
void AddrMan::MarkAttempt(const CService& service, bool count_failure, int64_t time) { m_impl->MarkAttempt(service, count_failure, time); }
void AddrMan::MarkConnected(const CService& service, int64_t time) { m_impl->MarkConnected(service, time); }
void AddrMan::UpdateServices(const CService& service, uint64_t services) { m_impl->UpdateServices(service, services); }
void AddrMan::ResolveCollisions() { m_impl->ResolveCollisions(); }
std::pair<CAddress, int64_t> AddrMan::SelectCollisionToTest() { return m_impl->SelectCollisionToTest(); }
std::pair<CAddress, int64_t> AddrMan::Select(bool new_only, const std::unordered_set<Network>& networks)
{
    return m_impl->Select(new_only, networks);
}
std::vector<CAddress> AddrMan::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered)
{
    return m_impl->GetAddr(max_addresses, max_pct, network, filtered);
}
std::vector<std::pair<AddrInfo, EntryLocation>> AddrMan::ListEntries(bool from_tried) { return m_impl->ListEntries(from_tried); }
std::optional<EntryLocation> AddrMan::LocateEntry(const CService& service) { return m_impl->LocateEntry(service); }
size_t AddrMan::Count(std::optional<Network> network, std::optional<bool> in_new) { return m_impl->Count(network, in_new); }

// --- Stored form ---

namespace {

/** The compatibility byte is this plus the lowest format that can read the payload. */
constexpr uint8_t COMPAT_BIAS{32};
constexpr AddrFileFormat FILE_FORMAT{AddrFileFormat::FORMAT_V4};
/** Readers older than this format cannot read what FILE_FORMAT writes (the addrv2 addresses). */
constexpr AddrFileFormat LOWEST_COMPATIBLE_FORMAT{AddrFileFormat::FORMAT_V4};
/** Stored XOR this from V1 on, so that V0 readers see an unknown bucket count and re-bucket. */
constexpr int32_t BUCKET_COUNT_MARK{1 << 30};
constexpr int32_t MAX_STORED_NEW{NEW_TABLE_BUCKETS * SLOTS_PER_BUCKET};
constexpr int32_t MAX_STORED_TRIED{TRIED_TABLE_BUCKETS * SLOTS_PER_BUCKET};

constexpr uint8_t FormatNumber(AddrFileFormat format) { return static_cast<uint8_t>(format); }

} // namespace

// Writes two format bytes, the key, both entry counts, the marked bucket count, the new records,
// the tried records, the new-table bucket lists and the asmap version; Unserialize must read in
// this order. Tried slots are not stored, because they can be recomputed from key and address.
template <typename Stream>
void AddrManImpl::Serialize(Stream& s_) const
{
    const std::lock_guard lock{m_mutex};
    SerParamsStream s{s_, CAddress::V2_DISK};

    s << FormatNumber(FILE_FORMAT) << static_cast<uint8_t>(COMPAT_BIAS + FormatNumber(LOWEST_COMPATIBLE_FORMAT));
    s << m_bucket_key << nNew << nTried << int32_t{NEW_TABLE_BUCKETS ^ BUCKET_COUNT_MARK};

    // A bucket list names an entry by its position among the new records of this payload.
    std::unordered_map<nid_type, int32_t> index_of;
    int32_t written{0};
    for (const auto& [id, info] : mapInfo) {
        // References are zero exactly for tried entries, so the two passes write each entry once.
        // The assertions stop the dump if there are more records than the counts already written
        // announce.
        if (info.nRefCount == 0) continue;
        Assert(written != nNew);
        index_of.emplace(id, written);
        s << info;
        ++written;
    }
    int32_t written_tried{0};
    for (const auto& [id, info] : mapInfo) {
        if (!info.fInTried) continue;
        Assert(written_tried != nTried);
        s << info;
        ++written_tried;
    }
    for (const auto& bucket : vvNew) {
        const int32_t occupied{static_cast<int32_t>(std::count_if(std::begin(bucket), std::end(bucket), [](nid_type id) { return id != -1; }))};
        s << occupied;
        for (const nid_type id : bucket) {
            if (id != -1) s << index_of.at(id);
        }
    }
    s << m_netgroup.GetAsmapVersion();
}

template <typename Stream>
void AddrManImpl::Unserialize(Stream& s_)
{
    const std::lock_guard lock{m_mutex};
    Assert(mapInfo.empty() && vRandom.empty());

    uint8_t format;
    // Read from the raw stream, since this byte decides the address encoding with which the
    // records after it are read.
    s_ >> format;
    const bool addrv2{format >= FormatNumber(AddrFileFormat::FORMAT_V3)};
    SerParamsStream s{s_, addrv2 ? CAddress::V2_DISK : CAddress::V1_DISK};

    uint8_t compat;
    s >> compat;
    if (compat < COMPAT_BIAS) {
        throw StreamError(tinyformat::FormatToString("Corrupted addrman database: The compat value (%u) is lower than the expected minimum value %u.",
                                                     unsigned{compat}, unsigned{COMPAT_BIAS}));
    }
    // A compat byte of 36 means that format 4 is the lowest able to read the payload. A file of a
    // newer format is therefore still accepted as long as its lowest compatible format is not
    // above FILE_FORMAT.
    const unsigned lowest_compatible{unsigned{compat} - COMPAT_BIAS};
    if (lowest_compatible > FormatNumber(FILE_FORMAT)) {
        throw InvalidAddrManVersionError(tinyformat::FormatToString(
            "Unsupported format of addrman database: %u. It is compatible with formats >=%u, but the maximum supported by this version of %s is %u.",
            unsigned{format}, lowest_compatible, PACKAGE_NAME, unsigned{FormatNumber(FILE_FORMAT)}));
    }

    int32_t stored_new;
    int32_t stored_tried;
    int32_t bucket_count;
    s >> m_bucket_key >> stored_new >> stored_tried >> bucket_count;
    // V0 files hold the plain bucket count; for later ones a second XOR with the mark restores it.
    if (format != FormatNumber(AddrFileFormat::FORMAT_V0)) bucket_count ^= BUCKET_COUNT_MARK;
    // Both counts are checked before any record is read, so a corrupt number cannot drive the
    // loops below.
    if (stored_new < 0 || stored_new > MAX_STORED_NEW) {
        throw StreamError(tinyformat::FormatToString("Corrupt AddrMan serialization: nNew=%d, should be in [0, %d]", stored_new, MAX_STORED_NEW));
    }
    if (stored_tried < 0 || stored_tried > MAX_STORED_TRIED) {
        throw StreamError(tinyformat::FormatToString("Corrupt AddrMan serialization: nTried=%d, should be in [0, %d]", stored_tried, MAX_STORED_TRIED));
    }

    // New records take the ids 0 .. nNew - 1, the numbers the bucket lists use.
    for (nid_type id = 0; id < stored_new; ++id) {
        AddrInfo& info{mapInfo[id]};
        s >> info;
        // Two records of the same service leave only the later one in this map; if either survives
        // the loading, the final check rejects the data.
        mapIdByService[info] = id;
        info.nRandomIndex = static_cast<int32_t>(vRandom.size());
        vRandom.push_back(id);
        ++m_counts_by_network[info.GetNetwork()].new_count;
    }
    nNew = stored_new;
    nNextId = stored_new;

    int lost_tried{0};
    for (int32_t n = 0; n < stored_tried; ++n) {
        AddrInfo info;
        s >> info;
        // The slot is recomputed with the current address grouping. If that has changed since the
        // dump, two records can claim one slot: the first one read keeps it and the other is
        // dropped.
        const int bucket{info.ComputeTriedBucket(m_bucket_key, m_netgroup)};
        const int position{info.ComputeBucketPosition(m_bucket_key, false, bucket)};
        if (!info.IsValid() || vvTried[bucket][position] != -1) {
            ++lost_tried;
            continue;
        }
        const nid_type id{nNextId++};
        info.fInTried = true;
        info.nRandomIndex = static_cast<int32_t>(vRandom.size());
        vRandom.push_back(id);
        mapIdByService[info] = id;
        vvTried[bucket][position] = id;
        ++m_counts_by_network[info.GetNetwork()].tried_count;
        mapInfo.emplace(id, std::move(info));
    }
    nTried = stored_tried - lost_tried;

    // Gathered first and applied later, because the asmap version that decides whether these
    // buckets still hold comes after the lists in the stream.
    std::vector<std::pair<int32_t, nid_type>> references;
    for (int32_t bucket = 0; bucket < bucket_count; ++bucket) {
        int32_t count;
        s >> count;
        for (int32_t n = 0; n < count; ++n) {
            int32_t index;
            s >> index;
            // Every number is read, to reach what follows the lists, but only one that names a new
            // record is kept: it serves as an id for mapInfo.at below.
            if (index >= 0 && index < stored_new) references.emplace_back(bucket, index);
        }
    }

    uint256 stored_asmap_version;
    if (format >= FormatNumber(AddrFileFormat::FORMAT_V2)) s >> stored_asmap_version;
    // Stored buckets hold only if bucket count and address grouping are both unchanged. This also
    // guards the index into vvNew: a stored bucket beyond the table can occur only with another
    // bucket count, and then !restore ends the condition below before the slot is read.
    const bool restore{bucket_count == NEW_TABLE_BUCKETS && stored_asmap_version == m_netgroup.GetAsmapVersion()};
    if (!restore) LogDebug(KXLog::ADDRMAN, "Bucketing method was updated, re-bucketing addrman entries from disk\n");

    for (const auto& [stored_bucket, id] : references) {
        AddrInfo& info{mapInfo.at(id)};
        if (!info.IsValid() || info.nRefCount >= MAX_NEW_REFERENCES) continue;
        int bucket{stored_bucket};
        int position{info.ComputeBucketPosition(m_bucket_key, true, bucket)};
        if (!restore || vvNew[bucket][position] != -1) {
            // The fallback is the bucket of the entry's stored source. Several references of one
            // entry then fold into one, since the second finds the slot already taken by the entry
            // itself.
            bucket = info.ComputeNewBucket(m_bucket_key, m_netgroup);
            position = info.ComputeBucketPosition(m_bucket_key, true, bucket);
            if (vvNew[bucket][position] != -1) continue;
        }
        vvNew[bucket][position] = id;
        ++info.nRefCount;
    }

    int lost_new{0};
    for (auto it = mapInfo.begin(); it != mapInfo.end();) {
        const nid_type id{it->first};
        const bool keep{it->second.fInTried || it->second.nRefCount > 0};
        // Advanced before DeleteEntry erases the element it stood on. That call also lowers nNew,
        // which until now is the stored count including lost records.
        ++it;
        if (keep) continue;
        DeleteEntry(id);
        ++lost_new;
    }
    if (lost_new + lost_tried > 0) {
        LogDebug(KXLog::ADDRMAN, "addrman lost %i new and %i tried addresses due to collisions or invalid addresses\n", lost_new, lost_tried);
    }

    // Runs whatever m_check_ratio says, because the data came from outside. After a throw the
    // object keeps what was read so far and must be discarded: the assertion at the top accepts
    // only an empty one.
    const int err{CheckAddrman()};
    if (err != 0) throw StreamError(tinyformat::FormatToString("Corrupt data. Consistency check failed with code %s", err));
}

template <typename Stream>
void AddrMan::Serialize(Stream& s) const
{
    m_impl->Serialize(s);
}

template <typename Stream>
void AddrMan::Unserialize(Stream& s)
{
    m_impl->Unserialize(s);
}

// The template bodies are visible only in this file, so another stream type fails to link until it
// is listed here.
template void AddrMan::Serialize(AutoFile&) const;
template void AddrMan::Serialize(HashingWriter<AutoFile>&) const;
template void AddrMan::Serialize(DataStream&) const;
template void AddrMan::Serialize(HashingWriter<DataStream>&) const;
template void AddrMan::Unserialize(AutoFile&);
template void AddrMan::Unserialize(HashVerifier<AutoFile>&);
template void AddrMan::Unserialize(DataStream&);
template void AddrMan::Unserialize(HashVerifier<DataStream>&);
