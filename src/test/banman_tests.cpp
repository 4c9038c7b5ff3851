// The ban manager: ban ends and replacement, matching, expiry, discouragement, loading and
// writing the list, saturating ends, and concurrent callers beside the periodic dump.
#include <banman.h>

#include <addrdb.h>
#include <common/settings.h>
#include <kyxsignals.h>
#include <net_types.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/store_file_faults.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int64_t BAN_CLOCK_NOW{1'600'000'000};
constexpr int64_t DAY{86'400};
constexpr int64_t MAX_BAN_TIME{std::numeric_limits<int64_t>::max()};

CSubNet Net(const std::string& text) { return LookupSubNet(text); }
// Dereferences the lookup result unchecked, so pass only numeric addresses that parse; name
// resolution is turned off.
CNetAddr HostAddr(const std::string& text) { return *LookupHost(text, /*allow_lookup=*/false); }

// Builds an entry with fixed times, so that whole ban maps can be compared, creation time
// included.
CBanEntry BanEntry(int64_t created, int64_t until)
{
    CBanEntry entry{created};
    entry.m_ban_until = until;
    return entry;
}

// Gives a test its own directory, log capture, frozen clock and signal counter. Member order
// matters: the paths come from m_dir, and the signal connection is last because its handler uses
// m_signals and it hangs on m_ui, so it is also the first to go.
class BanManTest : public testing::Test
{
protected:
    // Asking for the list is not a pure read: it also sweeps out entries past their end, which
    // logs and signals.
    banmap_t Banned(BanMan& banman)
    {
        banmap_t bans;
        banman.GetBanned(bans);
        return bans;
    }
    // Reads the file through a separate CBanDB, so it shows what was really written and not what
    // the manager holds in memory.
    banmap_t OnDisk()
    {
        banmap_t bans;
        EXPECT_TRUE(CBanDB{m_base}.Read(bans));
        return bans;
    }
    // Counts log lines, which also appear after a failed write, so this is the number of attempts
    // and not of successful writes.
    size_t Flushes() const { return m_log.Count("Flushed "); }

    TempDir m_dir;
    // The base path has no extension; the list itself is found at m_json.
    const fs::path m_base{m_dir.path() / "banlist"};
    const fs::path m_json{m_dir.path() / "banlist.json"};
    LogCapture m_log;
    LogCategoryOn m_net_lines{KXLog::NET};
    MockTimeScope m_time{std::chrono::seconds{BAN_CLOCK_NOW}};
    CNodeUIInterface m_ui;
    int m_signals{0};
    kyxsignals::scoped_connection m_signal_connection{m_ui.ConnectNotifyBanListChanged([this] { ++m_signals; })};
};

using BanManBans = BanManTest;

TEST_F(BanManBans, EndOfANewBan)
{
    struct Case {
        const char* subnet;
        int64_t offset;
        bool since_unix_epoch;
        int64_t until;
    };
    // An offset of zero or less selects the default length counted from now, even when the epoch
    // flag is set: {0, true} ends a day from now, not in 1970. A positive offset is an absolute
    // time with the flag and a duration without it.
    const std::vector<Case> cases{
        {"10.0.0.0/8", 0, true, BAN_CLOCK_NOW + DAY},
        {"11.0.0.0/8", -5, false, BAN_CLOCK_NOW + DAY},
        {"12.0.0.0/8", 1'700'000'000, true, 1'700'000'000},
        {"13.0.0.0/8", 60, false, BAN_CLOCK_NOW + 60},
    };
    BanMan banman{m_base, &m_ui, DAY};
    for (const Case& c : cases) banman.Ban(Net(c.subnet), c.offset, c.since_unix_epoch);
    banmap_t expected;
    for (const Case& c : cases) expected.emplace(Net(c.subnet), BanEntry(BAN_CLOCK_NOW, c.until));
    EXPECT_EQ(Banned(banman), expected);
    // No dump was requested, so a match on disk shows that Ban writes the list itself.
    EXPECT_EQ(OnDisk(), expected);
}

TEST_F(BanManBans, OnlyALaterEndReplacesTheEntry)
{
    BanMan banman{m_base, &m_ui, DAY};
    const CSubNet subnet{Net("1.2.3.0/24")};
    banman.Ban(subnet, 100);
    const std::string file{ReadRaw(m_json)};
    const size_t flushes{Flushes()};
    const int signals{m_signals};

    // Moving the clock makes a replaced entry visible, since its creation time would then be
    // BAN_CLOCK_NOW + 40.
    m_time.Set(std::chrono::seconds{BAN_CLOCK_NOW + 40});
    banman.Ban(subnet, 50);  // ends at BAN_CLOCK_NOW + 90
    banman.Ban(subnet, 60);  // ends at BAN_CLOCK_NOW + 100, the same second
    banman.Ban(subnet, BAN_CLOCK_NOW + 100, /*since_unix_epoch=*/true);
    EXPECT_EQ(Banned(banman), (banmap_t{{subnet, BanEntry(BAN_CLOCK_NOW, BAN_CLOCK_NOW + 100)}}));
    // An unchanged flush count rules out a rewrite with identical content, which comparing the
    // file alone would miss.
    EXPECT_EQ(Flushes(), flushes);
    EXPECT_EQ(m_signals, signals);
    EXPECT_EQ(ReadRaw(m_json), file);

    // 40 + 61 = 101, one second past the stored end of 100, is the smallest extension that counts.
    // The whole entry is replaced, creation time included.
    banman.Ban(subnet, 61);
    EXPECT_EQ(Banned(banman), (banmap_t{{subnet, BanEntry(BAN_CLOCK_NOW + 40, BAN_CLOCK_NOW + 101)}}));
    EXPECT_EQ(OnDisk(), Banned(banman));
    EXPECT_EQ(Flushes(), flushes + 1);
    EXPECT_EQ(m_signals, signals + 1);
}

TEST_F(BanManBans, AddressesMatchCoveringBansSubnetsOnlyTheirOwn)
{
    BanMan banman{m_base, &m_ui, DAY};
    banman.Ban(Net("1.2.3.0/24"));
    EXPECT_TRUE(banman.IsBanned(HostAddr("1.2.3.4")));
    EXPECT_FALSE(banman.IsBanned(HostAddr("1.2.4.4")));
    // A subnet query looks for that exact subnet: neither the wider /16 nor the /32 inside the
    // banned /24 matches.
    EXPECT_TRUE(banman.IsBanned(Net("1.2.3.0/24")));
    EXPECT_FALSE(banman.IsBanned(Net("1.2.0.0/16")));
    EXPECT_FALSE(banman.IsBanned(Net("1.2.3.4/32")));

    // An address is banned as its single-host subnet.
    banman.Ban(HostAddr("5.6.7.8"));
    EXPECT_TRUE(banman.IsBanned(Net("5.6.7.8/32")));
    EXPECT_EQ(Banned(banman).count(Net("5.6.7.8/32")), 1u);
    EXPECT_TRUE(banman.Unban(HostAddr("5.6.7.8")));
    EXPECT_FALSE(banman.IsBanned(HostAddr("5.6.7.8")));
}

TEST_F(BanManBans, UnbanOfAnAbsentSubnetChangesNothing)
{
    BanMan banman{m_base, &m_ui, DAY};
    banman.Ban(Net("1.2.3.0/24"));
    const size_t flushes{Flushes()};
    const int signals{m_signals};
    // Removal needs the exact key as well. Neither a wider subnet nor a covered address lifts the
    // /24, and a miss must not write or signal.
    EXPECT_FALSE(banman.Unban(Net("1.2.0.0/16")));
    EXPECT_FALSE(banman.Unban(HostAddr("1.2.3.4")));
    EXPECT_EQ(Flushes(), flushes);
    EXPECT_EQ(m_signals, signals);

    EXPECT_TRUE(banman.Unban(Net("1.2.3.0/24")));
    EXPECT_TRUE(OnDisk().empty());
    EXPECT_EQ(m_signals, signals + 1);
}

TEST_F(BanManBans, AnEntryStopsBanningAtItsEndAndGoesASecondLater)
{
    BanMan banman{m_base, &m_ui, DAY};
    const CSubNet subnet{Net("1.2.3.0/24")};
    banman.Ban(subnet, 100);
    const int signals{m_signals};

    // At the exact end the ban is no longer in force, yet the entry stays listed: matching needs
    // now < end, while the sweep needs now > end.
    m_time.Set(std::chrono::seconds{BAN_CLOCK_NOW + 100});
    EXPECT_FALSE(banman.IsBanned(HostAddr("1.2.3.4")));
    EXPECT_FALSE(banman.IsBanned(subnet));
    EXPECT_EQ(Banned(banman).size(), 1u);
    EXPECT_EQ(m_log.Count("Removed banned node address/subnet"), 0u);

    m_time.Set(std::chrono::seconds{BAN_CLOCK_NOW + 101});
    EXPECT_TRUE(Banned(banman).empty());
    EXPECT_EQ(m_log.Count("Removed banned node address/subnet: 1.2.3.0/24"), 1u);
    // This signal comes from the sweep inside Banned, as neither Ban nor Unban has run since the
    // count was taken.
    EXPECT_EQ(m_signals, signals + 1);
    banman.DumpBanlist();
    EXPECT_TRUE(OnDisk().empty());
}

TEST_F(BanManBans, EndsSaturateInsteadOfOverflowing)
{
    struct Case {
        int64_t default_seconds;
        int64_t offset;
    };
    // The last case is the smallest offset that overflows: BAN_CLOCK_NOW + (MAX_BAN_TIME -
    // BAN_CLOCK_NOW + 1) is one above the maximum. The -1 case falls back to a default that is
    // itself the maximum.
    for (const Case& c : {Case{DAY, MAX_BAN_TIME}, Case{MAX_BAN_TIME, 0}, Case{MAX_BAN_TIME, -1}, Case{DAY, MAX_BAN_TIME - BAN_CLOCK_NOW + 1}}) {
        SCOPED_TRACE(testing::Message() << c.default_seconds << " " << c.offset);
        // Without this, the next manager would load the previous case's entry, already at the
        // maximum end, and its own Ban would go untested.
        fs::remove(m_json);
        // A null interface is passed, so banning must work with nobody to notify.
        BanMan banman{m_base, nullptr, c.default_seconds};
        banman.Ban(Net("1.2.3.0/24"), c.offset);
        EXPECT_EQ(Banned(banman), (banmap_t{{Net("1.2.3.0/24"), BanEntry(BAN_CLOCK_NOW, MAX_BAN_TIME)}}));
        EXPECT_TRUE(banman.IsBanned(HostAddr("1.2.3.4")));
        // The largest 64-bit end must survive the trip through JSON without losing digits.
        EXPECT_EQ(OnDisk(), Banned(banman));
    }
}

using BanManDiscouragement = BanManTest;

TEST_F(BanManDiscouragement, ByAddressOnlyAndForgottenByANewManager)
{
    {
        BanMan banman{m_base, &m_ui, DAY};
        banman.Discourage(CService{HostAddr("1.2.3.4"), 8333});
        // The port plays no part: an address discouraged at port 8333 is found at port 1 and
        // without a port.
        EXPECT_TRUE(banman.IsDiscouraged(CService{HostAddr("1.2.3.4"), 1}));
        EXPECT_TRUE(banman.IsDiscouraged(HostAddr("1.2.3.4")));
        EXPECT_FALSE(banman.IsDiscouraged(HostAddr("1.2.3.5")));
        EXPECT_FALSE(banman.IsBanned(HostAddr("1.2.3.4")));

        banman.Ban(Net("1.2.3.0/24"));
        // Clearing bans leaves discouragement alone, as the two are kept apart.
        banman.ClearBanned();
        EXPECT_TRUE(Banned(banman).empty());
        EXPECT_TRUE(banman.IsDiscouraged(HostAddr("1.2.3.4")));
    }
    // Checked after the block so that the first manager's destructor has run and any last write is
    // included.
    EXPECT_EQ(ReadRaw(m_json).find("1.2.3.4"), std::string::npos);
    BanMan restarted{m_base, &m_ui, DAY};
    EXPECT_FALSE(restarted.IsDiscouraged(HostAddr("1.2.3.4")));
}

using BanManLifecycle = BanManTest;

TEST_F(BanManLifecycle, StartUpLoadsSweepsAndRewritesTheList)
{
    const banmap_t live{{Net("1.2.3.0/24"), BanEntry(BAN_CLOCK_NOW - 10, BAN_CLOCK_NOW + 10)}};
    banmap_t stored{live};
    // This entry ended one second before the mock time, so loading has to sweep it out.
    stored.emplace(Net("9.9.9.9/32"), BanEntry(BAN_CLOCK_NOW - 10, BAN_CLOCK_NOW - 1));
    ASSERT_TRUE(CBanDB{m_base}.Write(stored));

    std::vector<std::string> messages;
    // Connect before building the manager, because the loading message is sent from its
    // constructor.
    const kyxsignals::scoped_connection init{m_ui.ConnectInitMessage([&](const std::string& m) { messages.push_back(m); })};
    BanMan banman{m_base, &m_ui, DAY};
    EXPECT_EQ(messages, (std::vector<std::string>{"Loading banlist…"}));
    EXPECT_EQ(m_log.Count("Removed banned node address/subnet: 9.9.9.9/32"), 1u);
    // The logged count is taken after the sweep: two entries were stored and one remains.
    EXPECT_EQ(m_log.Count("Loaded 1 banned node addresses/subnets "), 1u);
    EXPECT_EQ(m_log.Count("Recreating the banlist database"), 0u);
    EXPECT_EQ(Banned(banman), live);
    // The swept list is already on disk once the constructor returns, with no dump called.
    EXPECT_EQ(OnDisk(), live);
}

TEST_F(BanManLifecycle, AMissingOrUnreadableListIsRecreatedEmpty)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::set<std::string> names_after;
    };
    const std::vector<Case> cases{
        {"missing", std::nullopt, {"banlist.json"}},
        {"not JSON", "{\"banned_nets\": [{\"version\": 1,", {"banlist.json", "banlist.json.bak"}},
        {"no banned_nets", "{}", {"banlist.json", "banlist.json.bak"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the directory keeps a .bak file from an earlier case out of the names compared
        // below.
        fs::remove_all(m_dir.path());
        fs::create_directories(m_dir.path());
        if (c.file) { ASSERT_TRUE(WriteRaw(m_json, *c.file)); }
        // The log capture spans the whole loop, so counts are compared with a baseline taken in
        // the same round.
        const size_t recreated{m_log.Count("Recreating the banlist database")};
        const size_t moved{m_log.Count("Moved unreadable banlist " + fs::PathToUtf8String(m_json) + " to " + fs::PathToUtf8String(m_json) + ".bak")};
        BanMan banman{m_base, &m_ui, DAY};
        EXPECT_EQ(m_log.Count("Recreating the banlist database"), recreated + 1);
        EXPECT_EQ(NamesIn(m_dir.path()), c.names_after);
        if (c.file) { EXPECT_EQ(ReadRaw(m_dir.path() / "banlist.json.bak"), *c.file); }
        EXPECT_EQ(m_log.Count("Moved unreadable banlist"), moved + (c.file ? 1 : 0));

        // The raw JSON is read here to show that the key is present with an empty array; an empty
        // map from CBanDB would not tell that apart.
        common::SettingsMap members;
        std::vector<std::string> errors;
        ASSERT_TRUE(common::ReadSettingsJson(m_json, members, errors));
        ASSERT_EQ(members.count("banned_nets"), 1u);
        EXPECT_TRUE(members["banned_nets"].IsArray());
        EXPECT_TRUE(members["banned_nets"].Empty());
    }
}

TEST_F(BanManLifecycle, DumpWritesOnlyWhenSomethingChanged)
{
    BanMan banman{m_base, &m_ui, DAY};
    EXPECT_EQ(Flushes(), 1u);  // the recreated empty list
    banman.DumpBanlist();
    banman.DumpBanlist();
    EXPECT_EQ(Flushes(), 1u);
    banman.Ban(Net("1.2.3.0/24"));
    EXPECT_EQ(Flushes(), 2u);
    // Ban has already written its change, so this dump finds nothing to do.
    banman.DumpBanlist();
    EXPECT_EQ(Flushes(), 2u);
}

TEST_F(BanManLifecycle, AFailedWriteIsRetriedByTheNextDumpAndAtTheEnd)
{
    // The actions take the owning pointer by reference so that the second can destroy the manager,
    // whose destructor must then do the write.
    const std::vector<std::pair<const char*, std::function<void(std::unique_ptr<BanMan>&)>>> retries{
        {"next dump", [](std::unique_ptr<BanMan>& banman) { banman->DumpBanlist(); }},
        {"destructor", [](std::unique_ptr<BanMan>& banman) { banman.reset(); }},
    };
    for (const auto& [name, retry] : retries) {
        SCOPED_TRACE(name);
        fs::remove(m_json);
        auto banman{std::make_unique<BanMan>(m_base, &m_ui, DAY)};
        banman->Ban(Net("1.2.3.0/24"));
        const banmap_t before{OnDisk()};
        const size_t flushes{Flushes()};
        {
            // Writes fail only inside this block; they work again by the time of the retry.
            const FileWritesFail fail;
            banman->Ban(Net("5.6.0.0/16"));
        }
        EXPECT_EQ(Flushes(), flushes + 1);  // logged after the failed attempt too
        // A failed write leaves the previous file intact, still with its single entry.
        EXPECT_EQ(OnDisk(), before);
        EXPECT_TRUE(banman->IsBanned(HostAddr("5.6.7.8")));  // in force all the same

        // The list has not changed since the failure, so the retry writes only if the failed
        // attempt left it marked as unsaved.
        retry(banman);
        const banmap_t after{OnDisk()};
        EXPECT_EQ(after.size(), 2u);
        EXPECT_EQ(after.count(Net("5.6.0.0/16")), 1u);
    }
}

// Run under the thread sanitizer: every path through both mutexes, with the file checked
// after each periodic dump.
TEST(BanManThreads, EightThreadsBesideAPeriodicDump)
{
    constexpr int THREADS{8};
    constexpr int ROUNDS{24};
    TempDir dir;
    const fs::path json{dir.path() / "banlist.json"};
    CNodeUIInterface ui;
    // Atomic because the handler runs on whichever worker thread caused the change.
    std::atomic<int> signals{0};
    const kyxsignals::scoped_connection connection{ui.ConnectNotifyBanListChanged([&] { ++signals; })};
    BanMan banman{dir.path() / "banlist", &ui, DAY};

    std::atomic<bool> done{false};
    std::atomic<int> dumps{0};
    std::atomic<int> unreadable{0};
    // The constructor has already created the file, so it must be readable from the first pass on,
    // even while workers replace it. Exceptions are caught and counted, since one leaving the
    // thread would end the process.
    std::thread dumper{[&] {
        while (!done.load()) {
            banman.DumpBanlist();
            common::SettingsMap members;
            std::vector<std::string> errors;
            banmap_t read;
            try {
                if (!common::ReadSettingsJson(json, members, errors) || !members.contains("banned_nets")) {
                    ++unreadable;
                } else {
                    BanMapFromJson(members["banned_nets"], read);
                }
            } catch (const std::exception&) {
                ++unreadable;
            }
            ++dumps;
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
    }};
    std::vector<std::thread> workers;
    for (int t{0}; t < THREADS; ++t) {
        workers.emplace_back([&, t] {
            for (int k{0}; k < ROUNDS; ++k) {
                // Thread and round numbers form the prefix, as in 10.3.7, so workers never touch
                // each other's subnets and their expectations hold in any interleaving.
                const std::string prefix{"10." + std::to_string(t) + "." + std::to_string(k)};
                const CSubNet subnet{Net(prefix + ".0/24")};
                const CNetAddr addr{HostAddr(prefix + ".1")};
                // The clock is not mocked here; at 1000 seconds or more, no ban runs out during
                // the test.
                banman.Ban(subnet, 1000 + k);
                EXPECT_TRUE(banman.IsBanned(addr));
                EXPECT_TRUE(banman.IsBanned(subnet));
                banman.Discourage(addr);
                EXPECT_TRUE(banman.IsDiscouraged(addr));
                // Odd rounds lift their ban again, leaving 12 of the 24 subnets for each thread.
                if (k % 2 == 1) { EXPECT_TRUE(banman.Unban(subnet)); }
                banmap_t listed;
                banman.GetBanned(listed);
            }
        });
    }
    // Join the workers before setting done, so the dumper runs beside all their work; once it is
    // joined too, the file no longer changes.
    for (std::thread& worker : workers) worker.join();
    done = true;
    dumper.join();

    EXPECT_GT(dumps.load(), 0);
    EXPECT_EQ(unreadable.load(), 0);
    banmap_t expected;
    for (int t{0}; t < THREADS; ++t) {
        for (int k{0}; k < ROUNDS; k += 2) expected.emplace(Net("10." + std::to_string(t) + "." + std::to_string(k) + ".0/24"), CBanEntry{});
    }
    banmap_t listed;
    banman.GetBanned(listed);
    banmap_t on_disk;
    ASSERT_TRUE(CBanDB{dir.path() / "banlist"}.Read(on_disk));
    // Only the subnets are compared, because creation and end times depend on the real clock.
    const auto subnets{[](const banmap_t& bans) {
        std::set<CSubNet> keys;
        for (const auto& [subnet, entry] : bans) keys.insert(subnet);
        return keys;
    }};
    EXPECT_EQ(subnets(listed), subnets(expected));
    EXPECT_EQ(subnets(on_disk), subnets(expected));
    // 192 bans and 96 unbans give 288 signals; discouraging, listing and dumping must add none.
    EXPECT_EQ(signals.load(), THREADS * ROUNDS * 3 / 2);
}

} // namespace
