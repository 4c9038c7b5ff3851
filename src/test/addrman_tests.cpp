/*
 * Exercises the address manager, which holds peer addresses in a table of new and a table of tried
 * entries. Tests drive the public calls and look at the inner state through AddrManTestAccess,
 * which takes the manager's mutex for each look. A fixed key and clock make placement predictable,
 * so the fixture can compute the slot of an address and search for pairs that collide. With check
 * ratio 1 the manager also checks its tables around its operations; tests that make thousands of
 * calls or break the state on purpose use ratio 0.
 */
#include <addrman.h>
#include <addrman_impl.h>

#include <netbase.h>
#include <netgroup.h>
#include <random.h>
#include <test/util/addrman_entries.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <util/asmap.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

/** Reaches into the manager for checks and for the corruptions that the consistency check must catch. */
class AddrManTestAccess
{
public:
    // Does not lock by itself: except for Lock(), which needs it to reach the mutex, the helpers
    // take the lock first and then use the reference.
    static AddrManImpl& Impl(AddrMan& addrman) { return *addrman.m_impl; }
    // The helpers below each take this lock themselves, so none of them may be called while it is
    // held: std::mutex is not recursive and the thread would block on itself.
    static std::unique_lock<std::mutex> Lock(AddrMan& addrman) { return std::unique_lock{Impl(addrman).m_mutex}; }

    static uint256 Key(AddrMan& addrman)
    {
        const auto lock{Lock(addrman)};
        return Impl(addrman).m_bucket_key;
    }
    // Returns 0 if the tables agree, otherwise a negative code for the broken rule. It can be
    // called whatever the check ratio is.
    static int CheckAddrman(AddrMan& addrman)
    {
        const auto lock{Lock(addrman)};
        return Impl(addrman).CheckAddrman();
    }
    /** A copy of the entry, if held. */
    static std::optional<AddrInfo> Entry(AddrMan& addrman, const CService& service)
    {
        const auto lock{Lock(addrman)};
        const AddrInfo* info{Impl(addrman).FindEntry(service)};
        // The entry is copied while the lock is still held. A pointer into the manager's map could
        // dangle once another call changes it.
        return info ? std::optional{*info} : std::nullopt;
    }
    static nid_type Id(AddrMan& addrman, const CService& service)
    {
        const auto lock{Lock(addrman)};
        nid_type id{-1};
        Impl(addrman).FindEntry(service, &id);
        return id;
    }
    // Enters one address directly, without the batch handling and logging of Add(), for loops that
    // announce the same address thousands of times.
    static bool AddSingle(AddrMan& addrman, const CAddress& addr, const CNetAddr& source)
    {
        const auto lock{Lock(addrman)};
        return Impl(addrman).AddSingle(addr, source, 0);
    }
    static std::vector<nid_type> RandomOrder(AddrMan& addrman)
    {
        const auto lock{Lock(addrman)};
        return Impl(addrman).vRandom;
    }
    static std::set<nid_type> Collisions(AddrMan& addrman)
    {
        const auto lock{Lock(addrman)};
        return Impl(addrman).m_collisions;
    }
    // Does not ask whether an entry with this id exists, so a test can plant an id that leads
    // nowhere.
    static void AddCollision(AddrMan& addrman, nid_type id)
    {
        const auto lock{Lock(addrman)};
        Impl(addrman).m_collisions.insert(id);
    }
    /** Runs a change of the inner state under the lock. */
    template <typename F>
    static void Corrupt(AddrMan& addrman, F change)
    {
        const auto lock{Lock(addrman)};
        AddrManImpl& impl{Impl(addrman)};
        // The callback gets the live members by reference, and no check runs afterwards. With a
        // check ratio of 1, the next public call would find the damage and stop the program.
        change(impl.mapInfo, impl.mapIdByService, impl.vRandom, impl.vvNew, impl.m_bucket_key);
    }
};

namespace {

using addrman_test::DeterministicKey;
using addrman_test::Ip;
using addrman_test::NOW;
using addrman_test::TestAsmapManager;

CService Svc(const std::string& text, uint16_t port = 8333) { return CService{Ip(text), port}; }

// The default time lies 100 s before the fixed clock, so neither age nor a future date affects the
// entry unless a test asks for it.
CAddress Addr(const std::string& text, int64_t time = NOW - 100, uint64_t services = NODE_NETWORK, uint16_t port = 8333)
{
    return CAddress{Svc(text, port), services, time};
}

/** An IPv4 address from four numbers, for generated families. */
CAddress Addr4(int a, int b, int c, int d, int64_t time = NOW - 100)
{
    return Addr(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d), time);
}

/** A deterministic manager without asmap, under a fixed clock and with addrman logging captured. */
class AddrManTest : public ::testing::Test
{
protected:
    // Ratio 1 makes the manager check its tables before and after each operation, so a test fails
    // at the call that broke them.
    explicit AddrManTest(int32_t check_ratio = 1) : addrman{std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, check_ratio)} {}

    uint256 key{DeterministicKey()};
    NetGroupManager netgroup{{}, {}};
    MockTimeScope clock{std::chrono::seconds{NOW}};
    LogCapture log;
    LogCategoryOn category{KXLog::ADDRMAN};
    // Members are built in the order of declaration and destroyed in reverse. Being last, the
    // manager finds the group manager, clock and log ready, and is gone before they are.
    std::unique_ptr<AddrMan> addrman;

    AddrInfo Info(const CAddress& addr, const CNetAddr& source) const { return AddrInfo{addr, source}; }
    // The tried slot depends on the key and the address but not on who announced it, so an empty
    // source will do.
    std::pair<int, int> TriedSlot(const CAddress& addr) const
    {
        const AddrInfo info{addr, CNetAddr{}};
        const int bucket{info.ComputeTriedBucket(key, netgroup)};
        return {bucket, info.ComputeBucketPosition(key, false, bucket)};
    }
    // The new slot also depends on the source, which is why one address can hold several new slots
    // but only one tried slot.
    std::pair<int, int> NewSlot(const CAddress& addr, const CNetAddr& source) const
    {
        const AddrInfo info{addr, source};
        const int bucket{info.ComputeNewBucket(key, source, netgroup)};
        return {bucket, info.ComputeBucketPosition(key, true, bucket)};
    }
    /** Two addresses of 1.2.0.0/16 that hash to the same tried slot. */
    std::pair<CAddress, CAddress> TriedCollidingPair() const
    {
        // Addresses are stored under their slot until one slot comes up twice. One /16 reaches at
        // most 8 tried buckets of 64 positions, 512 slots, so the loop ends by the 513th address
        // at the latest.
        std::map<std::pair<int, int>, CAddress> seen;
        for (int i = 1;; ++i) {
            const CAddress addr{Addr4(1, 2, i / 250, i % 250 + 1)};
            const auto [it, fresh]{seen.emplace(TriedSlot(addr), addr)};
            if (!fresh) return {it->second, addr};
        }
    }
    /** Adds the address from its own source and moves it to tried. */
    void AddTried(const CAddress& addr, int64_t time)
    {
        // The tried slot must be free, or Good() returns false. A failed ASSERT leaves only this
        // helper, not the test that called it.
        ASSERT_TRUE(addrman->Add({addr}, addr));
        ASSERT_TRUE(addrman->Good(addr, time));
    }
};

class AddrManUnchecked : public AddrManTest
{
protected:
    AddrManUnchecked() : AddrManTest{0} {}
};

// --- Placement ---

TEST_F(AddrManTest, PlacementHashesMatchIndependentComputation)
{
    EXPECT_EQ(AddrManTestAccess::Key(*addrman), key);
    // contrib/testgen/addrman_placement.py.
    const struct {
        const char* address;
        uint16_t port;
        const char* source;
        int tried_bucket, tried_position, new_bucket, new_position, position_in_bucket_7;
    } cases[]{
        {"1.2.3.4", 8333, "5.6.7.8", 6, 33, 361, 58, 37},
        {"250.1.2.1", 9999, "250.1.2.1", 121, 0, 53, 46, 59},
        {"2a00:1234:5678::1", 8333, "1.2.3.4", 166, 38, 32, 4, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const AddrInfo info{CAddress{Svc(c.address, c.port), NODE_NETWORK, NOW}, Ip(c.source)};
        EXPECT_EQ(info.ComputeTriedBucket(key, netgroup), c.tried_bucket);
        EXPECT_EQ(info.ComputeBucketPosition(key, false, c.tried_bucket), c.tried_position);
        EXPECT_EQ(info.ComputeNewBucket(key, Ip(c.source), netgroup), c.new_bucket);
        // The form without a source argument uses the source stored in the entry, so both calls
        // must agree.
        EXPECT_EQ(info.ComputeNewBucket(key, netgroup), c.new_bucket);
        EXPECT_EQ(info.ComputeBucketPosition(key, true, c.new_bucket), c.new_position);
        // The bucket number is part of the position hash: the first address sits at position 58 in
        // bucket 361 but at 37 in bucket 7.
        EXPECT_EQ(info.ComputeBucketPosition(key, true, 7), c.position_in_bucket_7);
    }
}

TEST_F(AddrManTest, OneGroupReachesFewBuckets)
{
    std::set<int> tried_buckets;
    std::set<int> new_buckets;
    for (int i = 0; i < 1000; ++i) {
        // One /16 for the tried spread; one source group announcing many groups for the new spread.
        tried_buckets.insert(AddrInfo{Addr4(1, 2, i / 250, i % 250 + 1), CNetAddr{}}.ComputeTriedBucket(key, netgroup));
        new_buckets.insert(AddrInfo{Addr4(i % 200 + 1, i / 200 + 1, 1, 1), CNetAddr{}}.ComputeNewBucket(key, Ip("5.6." + std::to_string(i % 250) + ".1"), netgroup));
    }
    // The upper bounds are the limits on how far one group can spread: 8 tried buckets for an
    // address group, 64 new buckets for a source group. The lower bounds catch a hash that puts
    // everything in one place.
    EXPECT_LE(tried_buckets.size(), 8U);
    EXPECT_GT(tried_buckets.size(), 1U);
    EXPECT_LE(new_buckets.size(), 64U);
    EXPECT_GT(new_buckets.size(), 8U);

    // With the test asmap both addresses are in AS64512: one group, so the same new bucket.
    const std::unique_ptr<NetGroupManager> asmap{TestAsmapManager()};
    EXPECT_EQ(asmap->GetGroup(Ip("1.2.3.4")), asmap->GetGroup(Ip("2a00::1")));
    EXPECT_EQ(Info(Addr("1.2.3.4"), Ip("9.9.9.9")).ComputeNewBucket(key, *asmap), Info(Addr("2a00::1"), Ip("9.9.9.9")).ComputeNewBucket(key, *asmap));
}

// --- Adding ---

TEST_F(AddrManTest, UnroutableAddressesAreNeverAdded)
{
    EXPECT_FALSE(addrman->Add({Addr("10.0.0.1"), Addr("127.0.0.1"), Addr("192.168.1.1")}, Ip("5.6.7.8")));
    EXPECT_EQ(addrman->Count(), 0U);
    // A batch from which nothing was taken must not write a summary line either.
    EXPECT_EQ(log.Count("Added"), 0U);
}

TEST_F(AddrManTest, AddLogsAndAppliesThePenalty)
{
    const std::chrono::seconds penalty{3600};
    // Announced by itself: no penalty. By another peer: penalised, but never below 0.
    EXPECT_TRUE(addrman->Add({Addr("1.2.3.4"), Addr("3.3.3.3", 1000), Addr("10.0.0.1")}, Ip("1.2.3.4"), penalty));
    EXPECT_TRUE(addrman->Add({Addr("4.4.4.4")}, Ip("5.6.7.8"), penalty));
    EXPECT_EQ(AddrManTestAccess::Entry(*addrman, Svc("1.2.3.4"))->nTime, NOW - 100);
    // 1000 - 3600 would be negative, so the stored time is cut to 0.
    EXPECT_EQ(AddrManTestAccess::Entry(*addrman, Svc("3.3.3.3"))->nTime, 0);
    EXPECT_EQ(AddrManTestAccess::Entry(*addrman, Svc("4.4.4.4"))->nTime, NOW - 100 - 3600);

    const auto [bucket, position]{NewSlot(Addr("1.2.3.4"), Ip("1.2.3.4"))};
    EXPECT_EQ(log.Count(tinyformat::FormatToString("Added 1.2.3.4:8333 to new[%i][%i]", bucket, position)), 1U);
    EXPECT_EQ(log.Count("Added 2 addresses (of 3) from 1.2.3.4: 0 tried, 2 new"), 1U);
    // The figures after the colon are totals of the tables, not of this batch: one address was
    // added, and three are now in new.
    EXPECT_EQ(log.Count("Added 1 addresses (of 1) from 5.6.7.8: 0 tried, 3 new"), 1U);

    const std::unique_ptr<NetGroupManager> asmap{TestAsmapManager()};
    AddrMan mapped{*asmap, true, 1};
    EXPECT_TRUE(mapped.Add({Addr("1.2.3.4")}, Ip("1.2.3.4")));
    EXPECT_EQ(log.Count(" mapped to AS64512 to new["), 1U);
}

TEST_F(AddrManTest, ReannouncementInsideTheIntervalKeepsTheTimeButMergesServices)
{
    // The interval is 1 h for an address with a recent time and 24 h for one last seen days ago.
    // The cases lie on both sides of each limit: 3000 < 3600 < 3700 and 80000 < 86400 < 90000.
    const struct {
        int64_t first, second, expected;
    } cases[]{
        {NOW - 100, NOW - 100 + 3000, NOW - 100},                       // online: inside 1 h
        {NOW - 100, NOW - 100 + 3700, NOW - 100 + 3700},                // online: past 1 h
        {NOW - 3 * 86400, NOW - 3 * 86400 + 80000, NOW - 3 * 86400},     // offline: inside 24 h
        {NOW - 3 * 86400, NOW - 3 * 86400 + 90000, NOW - 3 * 86400 + 90000},
    };
    int i{0};
    for (const auto& c : cases) {
        // Each case uses an address of its own, so it starts without an entry left by the one
        // before.
        const CAddress addr{Addr4(7, 7, 7, ++i, c.first)};
        ASSERT_TRUE(addrman->Add({addr}, addr));
        CAddress again{addr};
        again.nTime = c.second;
        // The second announcement carries only the other flag, so the stored value shows whether
        // flags are merged or replaced.
        again.nServices = NODE_WITNESS;
        addrman->Add({again}, addr);
        const AddrInfo stored{*AddrManTestAccess::Entry(*addrman, addr)};
        EXPECT_EQ(stored.nTime, c.expected) << i;
        EXPECT_EQ(stored.nServices, NODE_NETWORK | NODE_WITNESS) << i;
    }
}

TEST_F(AddrManUnchecked, AnEntryTakesAtMostEightReferences)
{
    // At 20 h old, the address can be announced with times up to 3000 s later that still lie in
    // the past.
    const CAddress addr{Addr("1.2.3.4", NOW - 20 * 3600)};
    ASSERT_TRUE(addrman->Add({addr}, Ip("5.5.5.5")));
    int64_t time{addr.nTime};
    int sources{0};
    // Rising times inside the online interval, from ever new source groups, until all 8 are held.
    while (AddrManTestAccess::Entry(*addrman, addr)->nRefCount < MAX_NEW_REFERENCES) {
        // An announcement of a known address may well gain no slot, so very many are allowed. The
        // limit keeps the test from running forever if the count never reaches 8.
        ASSERT_LT(++sources, 60000);
        CAddress again{addr};
        again.nTime = ++time;
        AddrManTestAccess::AddSingle(*addrman, again, Ip(std::to_string(sources % 200 + 20) + "." + std::to_string(sources / 200 % 250) + ".1.1"));
        // Returns to the start before the announced time is 1 h ahead of the stored one; past that
        // interval the stored time would be replaced.
        if (time - addr.nTime > 3000) time = addr.nTime + 1;
    }
    // More sources at the limit must all be turned away. A single try could fail merely for want
    // of a free slot, so 200 are made.
    for (int i = 0; i < 200; ++i) {
        CAddress again{addr};
        again.nTime = addr.nTime + 1 + i;
        EXPECT_FALSE(AddrManTestAccess::AddSingle(*addrman, again, Ip("30." + std::to_string(i) + ".9.9")));
    }
    EXPECT_EQ(AddrManTestAccess::Entry(*addrman, addr)->nRefCount, 8);
    EXPECT_EQ(AddrManTestAccess::CheckAddrman(*addrman), 0);
    // A known entry is listed once for each slot it holds.
    size_t listed{0};
    for (const auto& [info, location] : addrman->ListEntries(false)) {
        // The cast compares address and port only, leaving out time, services and the entry's own
        // counters.
        if (static_cast<const CService&>(info) == addr) {
            ++listed;
            EXPECT_EQ(location.ref_count, 8);
        }
    }
    EXPECT_EQ(listed, 8U);
}

TEST_F(AddrManTest, ANewAddressThatLosesItsSlotIsNotStored)
{
    const CNetAddr source{Ip("5.6.7.8")};
    // One source and one /16 mean a single new bucket with 64 positions, so two addresses share a
    // slot by the 65th at the latest.
    std::map<std::pair<int, int>, CAddress> seen;
    CAddress holder, loser;
    for (int i = 1;; ++i) {
        const CAddress addr{Addr4(1, 2, i / 250, i % 250 + 1)};
        const auto [it, fresh]{seen.emplace(NewSlot(addr, source), addr)};
        if (!fresh) {
            holder = it->second;
            loser = addr;
            break;
        }
    }
    ASSERT_TRUE(addrman->Add({holder}, source));
    EXPECT_FALSE(addrman->Add({loser}, source));
    EXPECT_FALSE(AddrManTestAccess::Entry(*addrman, loser));
    // The rejected address must leave no id behind in the random order, or the order and the entry
    // count would disagree.
    EXPECT_EQ(AddrManTestAccess::RandomOrder(*addrman).size(), 1U);
    EXPECT_EQ(addrman->Count(), 1U);
}

// --- Quality and selection chance ---

TEST(AddrInfoQuality, IsLowQuality)
{
    constexpr int64_t DAY{86400};
    // Most limits appear twice, just inside and just outside. The first row shows that a recent
    // attempt overrides the other rules: 40 days of age and five failures do not count against an
    // address tried a minute ago. A last success of 0 means it never succeeded.
    const struct {
        const char* name;
        int64_t time, last_attempt, last_success;
        int attempts;
        bool low;
    } cases[]{
        {"attempted a minute ago, though 40 days old", NOW - 40 * DAY, NOW - 60, 0, 5, false},
        {"advertised 601 s in the future", NOW + 601, 0, 0, 0, true},
        {"advertised 600 s in the future", NOW + 600, 0, 0, 0, false},
        {"older than 30 days", NOW - 30 * DAY - 1, 0, 0, 0, true},
        {"exactly 30 days", NOW - 30 * DAY, 0, 0, 0, false},
        {"never succeeded, 3 failures", NOW, 0, 0, 3, true},
        {"never succeeded, 2 failures", NOW, 0, 0, 2, false},
        {"10 failures, success 7 days + 1 s ago", NOW, 0, NOW - 7 * DAY - 1, 10, true},
        {"10 failures, success 7 days ago", NOW, 0, NOW - 7 * DAY, 10, false},
        {"9 failures, old success", NOW, 0, NOW - 8 * DAY, 9, false},
    };
    for (const auto& c : cases) {
        AddrInfo info{Addr("1.2.3.4", c.time), CNetAddr{}};
        info.timeLastAttempt = c.last_attempt;
        info.timeLastSuccess = c.last_success;
        info.nAttemptCount = c.attempts;
        EXPECT_EQ(info.IsLowQuality(NOW), c.low) << c.name;
    }
}

TEST(AddrInfoQuality, SelectionChance)
{
    AddrInfo info{Addr("1.2.3.4"), CNetAddr{}};
    EXPECT_DOUBLE_EQ(info.GetSelectionChance(NOW), 1.0);
    // An attempt less than 600 s ago cuts the chance to a hundredth; at exactly 600 s the cut is
    // gone, as the next step shows.
    info.timeLastAttempt = NOW - 599;
    EXPECT_DOUBLE_EQ(info.GetSelectionChance(NOW), 0.01);
    info.timeLastAttempt = NOW - 600;
    info.nAttemptCount = 2;
    // Each failure multiplies the chance by 0.66, so two leave 0.4356.
    EXPECT_DOUBLE_EQ(info.GetSelectionChance(NOW), 0.66 * 0.66);
    info.nAttemptCount = 20;
    // The exponent stops at 8, so 20 failures weigh no more than 8. The chance then stays near
    // 0.036 and does not sink towards 0, so the entry can still be selected.
    EXPECT_DOUBLE_EQ(info.GetSelectionChance(NOW), std::pow(0.66, 8));
}

// --- Good, tried and attempts ---

TEST_F(AddrManTest, GoodMovesANewEntryToTried)
{
    const CAddress addr{Addr("1.2.3.4")};
    ASSERT_TRUE(addrman->Add({addr}, Ip("5.6.7.8")));
    EXPECT_EQ(addrman->Count(std::nullopt, true), 1U);
    EXPECT_TRUE(addrman->Good(addr, NOW));
    EXPECT_EQ(addrman->Count(std::nullopt, true), 0U);
    EXPECT_EQ(addrman->Count(std::nullopt, false), 1U);
    EXPECT_EQ(addrman->Count(NET_IPV4, false), 1U);
    const auto [bucket, position]{TriedSlot(addr)};
    EXPECT_EQ(log.Count(tinyformat::FormatToString("Moved 1.2.3.4:8333 to tried[%i][%i]", bucket, position)), 1U);
    // A tried entry sits in exactly one slot and is reported with a reference count of 1.
    EXPECT_EQ(addrman->LocateEntry(addr), (EntryLocation{true, 1, bucket, position}));

    // Good of a tried entry: false, but its times are updated.
    EXPECT_FALSE(addrman->Good(addr, NOW + 50));
    EXPECT_EQ(AddrManTestAccess::Entry(*addrman, addr)->timeLastSuccess, NOW + 50);
    EXPECT_EQ(AddrManTestAccess::Entry(*addrman, addr)->timeLastAttempt, NOW + 50);
    // A later announcement does not bring a tried entry back into the new table.
    EXPECT_FALSE(addrman->Add({Addr("1.2.3.4", NOW)}, Ip("9.9.9.9")));
}

TEST_F(AddrManTest, FailuresCountOnceBetweenSuccesses)
{
    const CAddress addr{Addr("1.2.3.4")};
    ASSERT_TRUE(addrman->Add({addr}, Ip("5.6.7.8")));
    // A failure counts only if none was counted for this entry since the last Good() of any
    // address. The attempt at NOW + 1 counts, the one at NOW + 2 does not.
    addrman->MarkAttempt(addr, true, NOW + 1);
    addrman->MarkAttempt(addr, true, NOW + 2);
    EXPECT_EQ(AddrManTestAccess::Entry(*addrman, addr)->nAttemptCount, 1);
    // With false the attempt is not counted as a failure, but its time is still recorded.
    addrman->MarkAttempt(addr, false, NOW + 3);
    EXPECT_EQ(AddrManTestAccess::Entry(*addrman, addr)->timeLastAttempt, NOW + 3);
    // A success with an address that is not held still opens a new counting window.
    EXPECT_FALSE(addrman->Good(Svc("9.9.9.9"), NOW + 4));
    // The Good() call at NOW + 4 lets the attempt at NOW + 5 count again; the one at NOW + 6 falls
    // into the same window, so the total is 2.
    addrman->MarkAttempt(addr, true, NOW + 5);
    addrman->MarkAttempt(addr, true, NOW + 6);
    EXPECT_EQ(AddrManTestAccess::Entry(*addrman, addr)->nAttemptCount, 2);
    EXPECT_EQ(addrman->Count(), 1U);
}

TEST_F(AddrManTest, ConnectionsAndServicesUpdateKnownEntriesOnly)
{
    const CAddress addr{Addr("1.2.3.4", NOW - 2000)};
    ASSERT_TRUE(addrman->Add({addr}, Ip("5.6.7.8")));
    // The stored time is refreshed only when it is more than 20 minutes behind: 1200 s leaves it
    // alone, 1201 s replaces it.
    addrman->MarkConnected(addr, NOW - 2000 + 1200);
    EXPECT_EQ(AddrManTestAccess::Entry(*addrman, addr)->nTime, NOW - 2000);
    addrman->MarkConnected(addr, NOW - 2000 + 1201);
    EXPECT_EQ(AddrManTestAccess::Entry(*addrman, addr)->nTime, NOW - 2000 + 1201);
    // This call replaces the flags, whereas a repeated Add() merges them, so NODE_NETWORK is gone
    // afterwards.
    addrman->UpdateServices(addr, NODE_WITNESS);
    EXPECT_EQ(AddrManTestAccess::Entry(*addrman, addr)->nServices, NODE_WITNESS);

    const CService unknown{Svc("9.9.9.9")};
    // These calls report on an address that is not held. They must leave no entry behind, or any
    // contacted address would enter the tables without Add().
    addrman->MarkAttempt(unknown, true, NOW);
    addrman->MarkConnected(unknown, NOW);
    addrman->UpdateServices(unknown, NODE_WITNESS);
    EXPECT_FALSE(AddrManTestAccess::Entry(*addrman, unknown));
    EXPECT_EQ(addrman->Count(), 1U);
    // Same address, other port: a separate entry.
    EXPECT_FALSE(AddrManTestAccess::Entry(*addrman, Svc("1.2.3.4", 8334)));
}

TEST_F(AddrManTest, GoodIntoAnOccupiedTriedSlotParksACollision)
{
    const auto [first, second]{TriedCollidingPair()};
    AddTried(first, NOW);
    ASSERT_TRUE(addrman->Add({second}, second));
    // The slot belongs to first, so second stays in the new table and only its id is remembered.
    // ResolveCollisions() decides between them later.
    EXPECT_FALSE(addrman->Good(second, NOW));
    EXPECT_EQ(AddrManTestAccess::Collisions(*addrman), (std::set{AddrManTestAccess::Id(*addrman, second)}));
    EXPECT_EQ(log.Count(tinyformat::FormatToString("Collision with %s while attempting to move %s to tried table. Collisions=1",
                                                   first.ToStringAddrPort(), second.ToStringAddrPort())),
              1U);
    EXPECT_FALSE(AddrManTestAccess::Entry(*addrman, second)->fInTried);
    EXPECT_TRUE(AddrManTestAccess::Entry(*addrman, first)->fInTried);
    // The address to test is the one that occupies the slot, not the one waiting for it, since the
    // outcome depends on whether the occupant still answers.
    EXPECT_EQ(addrman->SelectCollisionToTest().first, first);
}

TEST_F(AddrManUnchecked, TheCollisionSetHoldsAtMostTen)
{
    // The 600 addresses of one /16 compete for at most 8 x 64 = 512 tried slots, so enough of them
    // collide to fill the set.
    for (int i = 0; i < 600; ++i) {
        const CAddress addr{Addr4(1, 2, i / 250, i % 250 + 1)};
        addrman->Add({addr}, Ip(std::to_string(i % 200 + 20) + ".9.9.9"));
        addrman->Good(addr, NOW);
        EXPECT_LE(AddrManTestAccess::Collisions(*addrman).size(), MAX_TRIED_COLLISIONS);
    }
    EXPECT_EQ(AddrManTestAccess::Collisions(*addrman).size(), MAX_TRIED_COLLISIONS);
    // Once the set is full, further collisions still write the line with the unchanged size, so it
    // appears more than once.
    EXPECT_GT(log.Count("Collisions=10"), 1U);
    EXPECT_EQ(AddrManTestAccess::CheckAddrman(*addrman), 0);
}

// --- Selection ---

TEST_F(AddrManTest, SelectWithNothingToChooseGivesTheEmptyResult)
{
    // A default CAddress with a last attempt of 0 is how the manager says that it has nothing to
    // offer. Callers recognise it by the port 0.
    const auto expect_empty{[](const std::pair<CAddress, int64_t>& result) {
        EXPECT_EQ(result.first.GetPort(), 0);
        EXPECT_EQ(result.first.nTime, 100'000'000);
        EXPECT_EQ(result.first.nServices, 0U);
        EXPECT_EQ(static_cast<const CNetAddr&>(result.first), CNetAddr{});
        EXPECT_EQ(result.second, 0);
    }};
    expect_empty(addrman->Select());
    expect_empty(addrman->SelectCollisionToTest());
    AddTried(Addr("1.2.3.4"), NOW);
    // The only entry is in the tried table, so asking for new ones finds nothing. The next call
    // fails for another reason: the entry is IPv4 and only other networks are wanted.
    expect_empty(addrman->Select(/*new_only=*/true));
    expect_empty(addrman->Select(false, {NET_ONION, NET_IPV6}));
    EXPECT_EQ(addrman->Select(false, {NET_IPV4}).first, Svc("1.2.3.4"));
}

TEST_F(AddrManTest, ASingleNewEntryIsReturnedWhateverItsFailures)
{
    const CAddress addr{Addr("1.2.3.4")};
    ASSERT_TRUE(addrman->Add({addr}, Ip("5.6.7.8")));
    for (int i = 0; i < 20; ++i) {
        // Good() for an address that is not held opens a new counting window each round, so the
        // attempt one second later counts. After 20 rounds the last attempt is at NOW - 10000 +
        // 39.
        addrman->Good(Svc("9.9.9.9"), NOW - 10000 + 2 * i);
        addrman->MarkAttempt(addr, true, NOW - 10000 + 2 * i + 1);
    }
    EXPECT_EQ(AddrManTestAccess::Entry(*addrman, addr)->nAttemptCount, 20);
    // After 20 failures the entry's chance is about 0.036, so Select() must go on drawing until it
    // accepts the entry, not give up after a refusal.
    const auto [selected, last_attempt]{addrman->Select()};
    EXPECT_EQ(selected, addr);
    EXPECT_EQ(last_attempt, NOW - 10000 + 39);
    EXPECT_EQ(log.Count("Selected 1.2.3.4:8333 from new"), 1U);
}

TEST_F(AddrManUnchecked, ARecentAttemptCutsTheChanceToAHundredth)
{
    const CAddress recent{Addr("1.2.3.4")};
    const CAddress rested{Addr("5.6.7.8")};
    // Good() also sets the last attempt time. Dating it a day back leaves both entries rested, so
    // the later attempt is the only difference between them.
    AddTried(recent, NOW - 86400);
    AddTried(rested, NOW - 86400);
    addrman->MarkAttempt(recent, false, NOW - 300);
    int recent_count{0};
    int rested_count{0};
    for (int i = 0; i < 20000; ++i) {
        const CAddress selected{addrman->Select().first};
        recent_count += selected == recent ? 1 : 0;
        rested_count += selected == rested ? 1 : 0;
    }
    EXPECT_EQ(recent_count + rested_count, 20000);
    // Equal odds of being drawn and a hundredth of the chance give about 198 of 20,000 selections
    // for the recent address. The factor of two on either side leaves room for random variation.
    const double ratio{static_cast<double>(recent_count) / rested_count};
    EXPECT_GT(ratio, 0.01 / 2);
    EXPECT_LT(ratio, 0.01 * 2);
}

TEST_F(AddrManTest, TheIpv4SetDoesNotTakeEmbeddedIpv4)
{
    // 2002:102:304::1 is a 6to4 address that carries 1.2.3.4. Select() goes by the real network
    // and treats it as IPv6, while the network filter of GetAddr() counts it as IPv4.
    ASSERT_TRUE(addrman->Add({Addr("2002:102:304::1"), Addr("5.5.5.5")}, Ip("9.9.9.9")));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(addrman->Select(false, {NET_IPV4}).first, Svc("5.5.5.5"));
    EXPECT_EQ(addrman->Select(true, {NET_IPV6}).first, Svc("2002:102:304::1"));
}

// --- Collisions ---

TEST_F(AddrManTest, ResolveCollisionsFollowsTheTestRules)
{
    constexpr int64_t HOUR{3600};
    constexpr int64_t NONE{-1};
    // ERASED drops the collision and leaves the old entry in its slot, REPLACED gives the slot to
    // the new entry, and KEPT leaves the collision waiting.
    enum Outcome { ERASED, REPLACED, KEPT };
    // Rules in order: an old entry with a success in the last 4 h stays. If it was attempted
    // within 4 h, it is replaced, but not while the attempt is under a minute old: 2 h replaces,
    // 30 s waits. With neither, the new entry takes over once its own success is more than 40
    // minutes old, hence the cases at 41 and 39 minutes.
    const struct {
        const char* name;
        // Seconds before NOW. NONE means that the old entry was not attempted again after its
        // success.
        int64_t old_good_ago, new_good_ago, old_attempt_ago;
        Outcome outcome;
        const char* log_text;
    } cases[]{
        {"old succeeded 3 h ago", 3 * HOUR, HOUR, NONE, ERASED, nullptr},
        {"old attempted 2 h ago without success", 5 * HOUR, 3 * HOUR, 2 * HOUR, REPLACED, "Replacing %s with %s in tried table"},
        {"old attempted 30 s ago", 5 * HOUR, 3 * HOUR, 30, KEPT, nullptr},
        {"nothing for 4 h, new succeeded 41 min ago", 5 * HOUR, 41 * 60, NONE, REPLACED, "Unable to test; replacing %s with %s in tried table anyway"},
        {"nothing for 4 h, new succeeded 39 min ago", 5 * HOUR, 39 * 60, NONE, KEPT, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager with the same fixed key, so the same pair collides again without traces
        // of the case before.
        addrman = std::make_unique<AddrMan>(netgroup, true, 1);
        const auto [old_addr, new_addr]{TriedCollidingPair()};
        AddTried(old_addr, NOW - c.old_good_ago);
        ASSERT_TRUE(addrman->Add({new_addr}, new_addr));
        ASSERT_FALSE(addrman->Good(new_addr, NOW - c.new_good_ago));
        // This must follow AddTried(), because Good() sets the last attempt time too and would
        // overwrite it.
        if (c.old_attempt_ago != NONE) addrman->MarkAttempt(old_addr, false, NOW - c.old_attempt_ago);
        EXPECT_EQ(addrman->SelectCollisionToTest().first, old_addr);

        // Lines of earlier cases name the same pair, so count only what this resolution writes.
        const AddrInfo old_before{*AddrManTestAccess::Entry(*addrman, old_addr)};
        // Predicts where the old entry lands if it is pushed out: in the new table, in the bucket
        // given by its own stored source.
        const int bucket{old_before.ComputeNewBucket(key, netgroup)};
        const int position{old_before.ComputeBucketPosition(key, true, bucket)};
        const auto [tried_bucket, tried_position]{TriedSlot(old_addr)};
        const std::string moved_text{tinyformat::FormatToString("Moved %s from tried[%i][%i] to new[%i][%i] to make space",
                                                                old_addr.ToStringAddrPort(), tried_bucket, tried_position, bucket, position)};
        // A null log_text means no outcome line is expected, so the text stays empty and its count
        // is never compared.
        const std::string outcome_text{c.log_text ? tinyformat::FormatToString(c.log_text, old_addr.ToStringAddrPort(), new_addr.ToStringAddrPort()) : ""};
        const size_t moved_before{log.Count(moved_text)};
        const size_t outcome_before{c.log_text ? log.Count(outcome_text) : 0};

        addrman->ResolveCollisions();
        EXPECT_EQ(AddrManTestAccess::Collisions(*addrman).empty(), c.outcome != KEPT);
        EXPECT_EQ(AddrManTestAccess::Entry(*addrman, new_addr)->fInTried, c.outcome == REPLACED);
        EXPECT_EQ(AddrManTestAccess::Entry(*addrman, old_addr)->fInTried, c.outcome != REPLACED);
        if (c.log_text) {
            EXPECT_EQ(log.Count(outcome_text), outcome_before + 1);
        }
        EXPECT_EQ(log.Count(moved_text), moved_before + (c.outcome == REPLACED ? 1 : 0));
        if (c.outcome == REPLACED) {
            // The old entry goes back to the new bucket of its own source, with one reference.
            const AddrInfo old_info{*AddrManTestAccess::Entry(*addrman, old_addr)};
            EXPECT_EQ(old_info.nRefCount, 1);
            // Going back to the new table must not wipe the entry's history: its last success
            // keeps its time.
            EXPECT_EQ(old_info.timeLastSuccess, NOW - c.old_good_ago);
            EXPECT_EQ(addrman->LocateEntry(old_addr), (EntryLocation{false, 1, bucket, position}));
        }
    }
}

TEST_F(AddrManUnchecked, VanishedAndInvalidCollisionsAreDroppedSilently)
{
    const auto [old_addr, new_addr]{TriedCollidingPair()};
    AddTried(old_addr, NOW - 5 * 3600);
    ASSERT_TRUE(addrman->Add({new_addr}, new_addr));
    ASSERT_FALSE(addrman->Good(new_addr, NOW - 10));
    const nid_type id{AddrManTestAccess::Id(*addrman, new_addr)};

    // An id that is no longer held: SelectCollisionToTest drops it and has nothing to give.
    AddrManTestAccess::AddCollision(*addrman, 12345);
    // The id of new_addr is in the set as well, so it is not certain which one a call draws. Up to
    // 20 calls give the planted id ample chance to come up.
    for (int i = 0; i < 20 && AddrManTestAccess::Collisions(*addrman).contains(12345); ++i) addrman->SelectCollisionToTest();
    EXPECT_FALSE(AddrManTestAccess::Collisions(*addrman).contains(12345));
    AddrManTestAccess::AddCollision(*addrman, 12345);

    // The parked entry's address turned invalid: dropped, entry stays new.
    AddrManTestAccess::Corrupt(*addrman, [&](auto& map_info, auto&, auto&, auto&, auto&) { static_cast<CNetAddr&>(map_info.at(id)) = CNetAddr{}; });
    // Counts lines of every kind, so anything logged during the resolution shows. No consistency
    // check follows, since the forced address no longer agrees with the service map.
    const size_t lines_before{log.lines().size()};
    addrman->ResolveCollisions();
    EXPECT_TRUE(AddrManTestAccess::Collisions(*addrman).empty());
    EXPECT_EQ(log.lines().size(), lines_before);
    // Neither collision had a usable new entry, so the occupant keeps its tried slot.
    EXPECT_TRUE(AddrManTestAccess::Entry(*addrman, old_addr)->fInTried);
}

// --- Sampling ---

TEST_F(AddrManUnchecked, GetAddrSamplesWithoutRepeats)
{
    // The second octet is i itself, so the 100 addresses lie in 100 different /16 groups. With the
    // fixed key the slots are the same on each run, so an Add that finds its slot free now will
    // find it free again.
    for (int i = 1; i <= 100; ++i) ASSERT_TRUE(addrman->Add({Addr4(i % 50 + 11, i, 1, 1)}, Ip(std::to_string(i % 50 + 11) + ".9.9.9")));
    ASSERT_EQ(addrman->Count(), 100U);
    const std::vector<nid_type> order_before{AddrManTestAccess::RandomOrder(*addrman)};

    // A zero for either limit, count or percentage, means that limit does not apply.
    const std::vector<CAddress> all{addrman->GetAddr(0, 0, std::nullopt, false)};
    EXPECT_EQ(all.size(), 100U);
    std::set<CService> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), 100U);
    EXPECT_EQ(log.Count("GetAddr returned 100 random addresses"), 1U);

    const std::vector<nid_type> order_after{AddrManTestAccess::RandomOrder(*addrman)};
    EXPECT_NE(order_after, order_before);
    // Sampling shuffles the id list in place. The order may change, but the set of ids must not,
    // or entries would be lost or drawn twice.
    EXPECT_EQ(std::set(order_after.begin(), order_after.end()), std::set(order_before.begin(), order_before.end()));

    // 23 percent of 100 entries is 23. In the next call the count of 10 is the tighter limit, and
    // 150 percent still gives no more than the 100 that exist.
    EXPECT_EQ(addrman->GetAddr(0, 23, std::nullopt, false).size(), 23U);
    EXPECT_EQ(addrman->GetAddr(10, 23, std::nullopt, false).size(), 10U);
    EXPECT_EQ(addrman->GetAddr(0, 150, std::nullopt, false).size(), 100U);
    // The partial shuffle goes on from where the last call left it.
    EXPECT_NE(AddrManTestAccess::RandomOrder(*addrman), order_after);
}

TEST_F(AddrManTest, GetAddrFiltersLowQualityAndByNetClass)
{
    ASSERT_TRUE(addrman->Add({Addr("1.1.1.1", NOW + 601), Addr("2.2.2.2", NOW - 30 * 86400 - 1), Addr("3.3.3.3", NOW - 40 * 86400),
                              Addr("4.4.4.4"), Addr("2002:102:304::1"), Addr("2a00::1")},
                             Ip("9.9.9.9")));
    ASSERT_EQ(addrman->Count(), 6U);
    addrman->MarkAttempt(Svc("3.3.3.3"), false, NOW - 30);
    std::set<CService> filtered;
    for (const CAddress& addr : addrman->GetAddr(0, 0, std::nullopt, true)) filtered.insert(addr);
    EXPECT_EQ(filtered, (std::set{Svc("3.3.3.3"), Svc("4.4.4.4"), Svc("2002:102:304::1"), Svc("2a00::1")}));

    std::set<CService> ipv4;
    for (const CAddress& addr : addrman->GetAddr(0, 0, NET_IPV4, false)) ipv4.insert(addr);
    // The 6to4 address is in this list because the filter goes by network class, where an embedded
    // IPv4 address counts as IPv4.
    EXPECT_EQ(ipv4, (std::set{Svc("1.1.1.1"), Svc("2.2.2.2"), Svc("3.3.3.3"), Svc("4.4.4.4"), Svc("2002:102:304::1")}));
    EXPECT_EQ(addrman->GetAddr(0, 0, NET_ONION, false).size(), 0U);
}

// --- Queries ---

TEST_F(AddrManTest, QueriesReportTablesAndCounts)
{
    const CAddress tried{Addr("1.2.3.4")};
    AddTried(tried, NOW);
    const CAddress fresh{Addr("2a00::1")};
    ASSERT_TRUE(addrman->Add({fresh}, Ip("5.6.7.8")));
    const AddrInfo fresh_info{*AddrManTestAccess::Entry(*addrman, fresh)};
    const int bucket{fresh_info.ComputeNewBucket(key, netgroup)};
    EXPECT_EQ(addrman->LocateEntry(fresh), (EntryLocation{false, 1, bucket, fresh_info.ComputeBucketPosition(key, true, bucket)}));
    EXPECT_FALSE(addrman->LocateEntry(Svc("9.9.9.9")));

    // Without a table argument both tables are counted, so the parts must add up to the whole.
    EXPECT_EQ(addrman->Count(), addrman->Count(std::nullopt, true) + addrman->Count(std::nullopt, false));
    EXPECT_EQ(addrman->Count(), 2U);
    EXPECT_EQ(addrman->Count(NET_IPV6), 1U);
    EXPECT_EQ(addrman->Count(NET_IPV6, true), 1U);
    EXPECT_EQ(addrman->Count(NET_IPV6, false), 0U);
    EXPECT_EQ(addrman->Count(NET_ONION), 0U);

    const auto tried_list{addrman->ListEntries(true)};
    ASSERT_EQ(tried_list.size(), 1U);
    EXPECT_EQ(static_cast<const CService&>(tried_list[0].first), tried);
    // The listing and the single lookup must report the same place for an entry.
    EXPECT_EQ(tried_list[0].second, *addrman->LocateEntry(tried));
    ASSERT_EQ(addrman->ListEntries(false).size(), 1U);
}

TEST_F(AddrManUnchecked, ListEntriesShowsEveryReference)
{
    const CAddress addr{Addr("1.2.3.4", NOW - 20 * 3600)};
    ASSERT_TRUE(addrman->Add({addr}, Ip("5.5.5.5")));
    for (int i = 0; AddrManTestAccess::Entry(*addrman, addr)->nRefCount < 3; ++i) {
        // Stops a loop that would otherwise never end if the third reference were not granted.
        ASSERT_LT(i, 10000);
        CAddress again{addr};
        // The remainder keeps the announced time at most 3000 s ahead, inside the one-hour
        // interval, so the stored time does not move.
        again.nTime = addr.nTime + 1 + i % 3000;
        AddrManTestAccess::AddSingle(*addrman, again, Ip(std::to_string(i % 200 + 20) + "." + std::to_string(i / 200 % 250) + ".1.1"));
    }
    std::set<std::pair<int, int>> slots;
    for (const auto& [info, location] : addrman->ListEntries(false)) {
        EXPECT_EQ(location.ref_count, 3);
        EXPECT_FALSE(location.in_tried);
        // The set drops repeats, so three slots in it show that no slot was listed twice for the
        // entry.
        slots.emplace(location.bucket, location.position);
    }
    EXPECT_EQ(addrman->ListEntries(false).size(), 3U);
    EXPECT_EQ(slots.size(), 3U);
}

// --- Consistency check ---

TEST_F(AddrManTest, CheckPassesOnFreshAndBusyManagers)
{
    EXPECT_EQ(AddrManTestAccess::CheckAddrman(*addrman), 0);
    for (int i = 1; i <= 200; ++i) {
        const CAddress addr{Addr4(i % 50 + 1, i, 3, 4)};
        addrman->Add({addr}, Ip(std::to_string(i % 30 + 40) + ".1.1.1"));
        // Every third address is reported good and every fifth gets a failure, so i = 15 receives
        // both. Entries thus reach the check in different states, some of them perhaps waiting in
        // a collision.
        if (i % 3 == 0) addrman->Good(addr, NOW);
        if (i % 5 == 0) addrman->MarkAttempt(addr, true, NOW);
    }
    addrman->ResolveCollisions();
    EXPECT_GT(addrman->Count(std::nullopt, false), 0U);
    EXPECT_EQ(AddrManTestAccess::CheckAddrman(*addrman), 0);
}

TEST_F(AddrManTest, WithRatioOneEveryOperationChecksTwice)
{
    addrman->Add({Addr("1.2.3.4")}, Ip("5.6.7.8"));
    addrman->Count();
    addrman->Select();
    EXPECT_EQ(log.Count("CheckAddrman: new 0, tried 0, total 0 started"), 1U);
    // Add() checks once on the empty tables and once with the entry in place; Count() and Select()
    // check twice each. That makes 1 + 2 + 2 = 5 lines with one entry.
    EXPECT_EQ(log.Count("CheckAddrman: new 1, tried 0, total 1 started"), 5U);
}

/** A busy manager with one tried and one new entry, for the corruption cases. */
class AddrManCorruption : public AddrManUnchecked
{
protected:
    // Also called by hand from the test below, after it has put a new manager in place, so it must
    // set the ids anew and not rely on earlier ones.
    void SetUp() override
    {
        AddTried(Addr("1.2.3.4"), NOW);
        ASSERT_TRUE(addrman->Add({Addr("5.6.7.8"), Addr("2a00::1")}, Ip("9.9.9.9")));
        tried_id = AddrManTestAccess::Id(*addrman, Svc("1.2.3.4"));
        new_id = AddrManTestAccess::Id(*addrman, Svc("5.6.7.8"));
        ASSERT_EQ(AddrManTestAccess::CheckAddrman(*addrman), 0);
    }
    nid_type tried_id{-1};
    nid_type new_id{-1};
};

TEST_F(AddrManCorruption, EachBrokenInvariantHasItsCode)
{
    using Change = std::function<void(std::unordered_map<nid_type, AddrInfo>&, std::unordered_map<CService, nid_type, CServiceHash>&,
                                      std::vector<nid_type>&, nid_type (&)[NEW_TABLE_BUCKETS][SLOTS_PER_BUCKET], uint256&)>;
    const struct {
        const char* name;
        // CheckAddrman() returns a single code, so each change is picked for the one rule that it
        // should be reported under.
        int code;
        Change change;
    } cases[]{
        {"a new slot holds a tried id", -12, [&](auto&, auto&, auto&, auto& new_table, auto&) { new_table[0][0] = tried_id; }},
        {"vRandom one short", -7, [](auto&, auto&, auto& random, auto&, auto&) { random.pop_back(); }},
        {"tried entry without success", -1, [&](auto& map_info, auto&, auto&, auto&, auto&) { map_info.at(tried_id).timeLastSuccess = 0; }},
        {"service map points elsewhere", -5, [&](auto&, auto& by_service, auto&, auto&, auto&) { by_service[Svc("1.2.3.4")] = new_id; }},
        {"random index wrong", -14, [&](auto& map_info, auto&, auto&, auto&, auto&) { map_info.at(new_id).nRandomIndex = 99; }},
        {"new entry without reference", -4, [&](auto& map_info, auto&, auto&, auto&, auto&) { map_info.at(new_id).nRefCount = 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new manager, as the damage of the last one is not undone. With
        // ratio 0, no public call checks the tables by itself and ends the program before the code
        // can be compared.
        addrman = std::make_unique<AddrMan>(netgroup, true, 0);
        SetUp();
        AddrManTestAccess::Corrupt(*addrman, c.change);
        EXPECT_EQ(AddrManTestAccess::CheckAddrman(*addrman), c.code);
    }
    // Every placement hash depends on the key, so a zeroed key shows as itself only in empty tables.
    addrman = std::make_unique<AddrMan>(netgroup, true, 0);
    AddrManTestAccess::Corrupt(*addrman, [](auto&, auto&, auto&, auto&, auto& key_ref) { key_ref.SetNull(); });
    EXPECT_EQ(AddrManTestAccess::CheckAddrman(*addrman), -16);
}

TEST_F(AddrManCorruption, AFailedCheckStopsTheProgram)
{
    // In this style the child process starts the test binary again and runs this test up to the
    // death statement, instead of going on from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto count_with_zero_key{[this] {
        // EXPECT_DEATH looks for its text on stderr, so log lines are copied there. This happens
        // in the child process only, and the logger of the test process stays unchanged.
        GetLogger().PushBackCallback([](const std::string& line) { std::fputs(line.c_str(), stderr); });
        AddrMan checked{netgroup, true, 1};
        AddrManTestAccess::Corrupt(checked, [](auto&, auto&, auto&, auto&, auto& key_ref) { key_ref.SetNull(); });
        // Changing the key triggers no check by itself. This first public call does, and it must
        // not return.
        checked.Count();
    }};
    EXPECT_DEATH(count_with_zero_key(), "ADDRMAN CONSISTENCY CHECK FAILED!!! err=-16");
}

// --- Determinism and threads ---

/** 5,000 mixed operations drawn from a fixed generator; returns both tables' listings. */
std::pair<std::vector<std::pair<AddrInfo, EntryLocation>>, std::vector<std::pair<AddrInfo, EntryLocation>>> RunScript(AddrMan& addrman)
{
    // All choices come from this one generator, so two runs make the same calls. An extra draw
    // anywhere changes all that follow.
    FastRandomContext script{/*deterministic=*/true};
    // There are only 20 x 40 x 5 = 4,000 possible addresses, so later operations often meet
    // entries that are already held. The compiler chooses the order of the three draws, so results
    // are comparable within one build, not between builds.
    const auto random_addr{[&] { return Addr4(static_cast<int>(script.Below(20)) + 1, static_cast<int>(script.Below(40)), static_cast<int>(script.Below(5)), 1); }};
    for (int i = 0; i < 5000; ++i) {
        switch (script.Below(6)) {
        // Two of the six values add addresses, so the tables fill faster than other operations
        // work on them.
        case 0:
        case 1: addrman.Add({random_addr(), random_addr()}, random_addr(), std::chrono::seconds{script.Below(7200)}); break;
        case 2: addrman.Good(random_addr(), NOW - static_cast<int64_t>(script.Below(30000))); break;
        case 3: addrman.MarkAttempt(random_addr(), script.Below(2) == 1, NOW - static_cast<int64_t>(script.Below(30000))); break;
        case 4: addrman.Select(script.Below(2) == 1); break;
        case 5:
            addrman.GetAddr(script.Below(30), 23, std::nullopt, true);
            addrman.ResolveCollisions();
            break;
        }
    }
    return {addrman.ListEntries(false), addrman.ListEntries(true)};
}

bool SameListing(const std::vector<std::pair<AddrInfo, EntryLocation>>& a, const std::vector<std::pair<AddrInfo, EntryLocation>>& b)
{
    // Must come first, as the loop uses the size of a to index b.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const AddrInfo& x{a[i].first};
        const AddrInfo& y{b[i].first};
        // Compares the slot, the address with its data, and the counters, item by item, so the
        // order of the listing matters too. The source address is not compared.
        if (!(a[i].second == b[i].second) || !(static_cast<const CAddress&>(x) == y) || x.timeLastSuccess != y.timeLastSuccess ||
            x.nAttemptCount != y.nAttemptCount || x.timeLastAttempt != y.timeLastAttempt) {
            return false;
        }
    }
    return true;
}

TEST(AddrManDeterminism, SameOperationsGiveSameTablesAndLines)
{
    const MockTimeScope clock{std::chrono::seconds{NOW}};
    const NetGroupManager netgroup{{}, {}};
    std::vector<std::string> lines[2];
    decltype(RunScript(std::declval<AddrMan&>())) listings[2];
    for (int run = 0; run < 2; ++run) {
        // The capture lives for one run only, so each run's lines are collected apart. The clock
        // outside the loop is the same for both.
        const LogCapture log;
        const LogCategoryOn category{KXLog::ADDRMAN};
        AddrMan addrman{netgroup, true, 0};
        listings[run] = RunScript(addrman);
        lines[run] = log.lines();
        EXPECT_EQ(AddrManTestAccess::CheckAddrman(addrman), 0);
    }
    // Two empty listings would also be equal, so the sizes show that the script did real work.
    EXPECT_GT(listings[0].first.size(), 100U);
    EXPECT_GT(listings[0].second.size(), 10U);
    EXPECT_TRUE(SameListing(listings[0].first, listings[1].first));
    EXPECT_TRUE(SameListing(listings[0].second, listings[1].second));
    EXPECT_GT(lines[0].size(), 1000U);
    EXPECT_EQ(lines[0].size(), lines[1].size());
    // Stops at the first difference, since one diverging choice tends to change every line after
    // it. The size check above covers lines that only one run wrote.
    for (size_t i = 0; i < std::min(lines[0].size(), lines[1].size()); ++i) {
        if (lines[0][i] != lines[1][i]) {
            ADD_FAILURE() << "line " << i << ": " << lines[0][i] << " vs " << lines[1][i];
            break;
        }
    }

    // Without the deterministic flag each manager draws its own key, so the same address lands in
    // different slots in different managers.
    AddrMan a{netgroup, false, 0};
    AddrMan b{netgroup, false, 0};
    EXPECT_NE(AddrManTestAccess::Key(a), AddrManTestAccess::Key(b));
    EXPECT_FALSE(AddrManTestAccess::Key(a).IsNull());
}

TEST(AddrManThreads, ConcurrentUseStaysConsistent)
{
    const NetGroupManager netgroup{{}, {}};
    // With ratio 100 roughly one operation in a hundred runs the check, which can catch a broken
    // state midway without slowing the threads much.
    AddrMan addrman{netgroup, false, 100};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own generator, because FastRandomContext has no locking of its
            // own.
            FastRandomContext rng;
            // The last octet differs for each thread, so no two threads draw the same address.
            // They do share the /16 groups and therefore compete for the same buckets.
            const auto random_addr{[&] { return Addr4(static_cast<int>(rng.Below(50)) + 1, static_cast<int>(rng.Below(100)), static_cast<int>(rng.Below(10)), t + 1); }};
            while (!stop.load()) {
                const int64_t now{GetTimeSeconds()};
                switch (rng.Below(5)) {
                case 0: addrman.Add({random_addr(), random_addr()}, random_addr()); break;
                case 1: addrman.Good(random_addr(), now); break;
                case 2: addrman.MarkAttempt(random_addr(), true, now); break;
                case 3: addrman.Select(); addrman.ResolveCollisions(); break;
                case 4: addrman.GetAddr(100, 23, std::nullopt, true); break;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds{10});
    stop = true;
    // The threads use local variables by reference, so they must have ended before the final check
    // and before this function returns.
    for (std::thread& thread : threads) thread.join();
    EXPECT_GT(addrman.Count(), 0U);
    EXPECT_EQ(AddrManTestAccess::CheckAddrman(addrman), 0);
}

} // namespace
