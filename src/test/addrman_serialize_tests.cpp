/*
 * Checks the byte format in which the address manager is saved and loaded. Most round trips fill a
 * manager, serialize it, read the stream into a second, empty manager and compare listings of
 * entries and slots. Where the writer cannot produce a needed stream, Payload builds one field by
 * field, with values overridden at will. The fixture gives each test a fixed clock and a captured
 * log, and the log tells whether entries kept their stored buckets or were placed anew. Slots can
 * be predicted because the known deterministic key travels inside the stream.
 */
#include <addrman.h>
#include <addrman_impl.h>

#include <clientversion.h>
#include <hash.h>
#include <netbase.h>
#include <netgroup.h>
#include <streams.h>
#include <test/util/addrman_entries.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <util/asmap.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

using addrman_test::DeterministicKey;
using addrman_test::Ip;
using addrman_test::NOW;
using addrman_test::TestAsmapManager;

CAddress StoredAddr4(int a, int b, int c, int d, int64_t time = NOW - 100)
{
    const std::string text{std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d)};
    return CAddress{CService{Ip(text), 8333}, NODE_NETWORK, time};
}

// Take the bytes before the stream is read, because reading uses it up, as the empty() check in
// the round-trip test shows.
std::vector<unsigned char> StreamBytes(const DataStream& stream)
{
    const auto* data{reinterpret_cast<const unsigned char*>(stream.data())};
    return {data, data + stream.size()};
}

DataStream Write(const AddrMan& addrman)
{
    DataStream stream;
    addrman.Serialize(stream);
    return stream;
}

/** Everything an entry keeps through a round trip, with where it sits. */
std::vector<std::string> Describe(const std::vector<std::pair<AddrInfo, EntryLocation>>& entries)
{
    // Comparing text makes a mismatch readable in the test output. An entry with three references
    // gives three lines with different slots. The last attempt time is not among the values, so
    // equal lines say nothing about it.
    std::vector<std::string> out;
    for (const auto& [info, where] : entries) {
        out.push_back(tinyformat::FormatToString("%s src=%s time=%d services=%x success=%d attempts=%d tried=%d refs=%d at %d/%d",
                                                 info.ToStringAddrPort(), info.srcAddr.ToStringAddr(), info.nTime, info.nServices,
                                                 info.timeLastSuccess, info.nAttemptCount, where.in_tried, where.ref_count, where.bucket, where.position));
    }
    return out;
}

/** Hand-made payloads, for the formats and faults that the writer never produces. */
struct Payload {
    uint8_t format{4};
    // This is 32 plus the lowest format that a reader must know: 36 asks for format 4, 37 for
    // format 5. Values below 32 are refused.
    uint8_t compat{36};
    uint256 key{DeterministicKey()};
    std::vector<AddrInfo> news;
    std::vector<AddrInfo> tried;
    // If set, this count is written in place of the true size, so the header can disagree with the
    // records that follow.
    std::optional<int32_t> stored_new;
    std::optional<int32_t> stored_tried;
    /** Stored as is, whatever the format. */
    std::optional<int32_t> stored_bucket_count;
    // Maps a bucket to the indexes listed for it, where an index is a position in news. Buckets
    // without a key here are written as empty lists.
    std::map<int, std::vector<int32_t>> buckets;
    uint256 asmap_version;

    // The order of the writes is the format itself: header, counts, bucket count, new records,
    // tried records, 1024 bucket lists, asmap version. Moving one of them shifts whatever comes
    // after it.
    DataStream Build() const
    {
        DataStream stream;
        // The address encoding changes with format 3. If the format byte is altered after Build(),
        // the records no longer fit it, which one of the failure cases relies on.
        const CAddress::SerParams& params{format >= 3 ? CAddress::V2_DISK : CAddress::V1_DISK};
        SerParamsStream s{stream, params};
        s << format << compat << key << stored_new.value_or(static_cast<int32_t>(news.size())) << stored_tried.value_or(static_cast<int32_t>(tried.size()));
        // From format 1 on, the bucket count has bit 30 flipped: 1024 ^ 2^30 is 0x40000400, stored
        // as the bytes 00 04 00 40. Format 0 stores a plain 1024.
        s << stored_bucket_count.value_or(format == 0 ? 1024 : 1024 ^ (1 << 30));
        for (const AddrInfo& info : news) s << info;
        for (const AddrInfo& info : tried) s << info;
        for (int bucket = 0; bucket < 1024; ++bucket) {
            const auto it{buckets.find(bucket)};
            // Both arms of the choice below are const lvalues, so list refers to one of them
            // without a copy. The empty vector therefore needs a name and must live as long as
            // list.
            const std::vector<int32_t> none;
            const std::vector<int32_t>& list{it == buckets.end() ? none : it->second};
            s << static_cast<int32_t>(list.size());
            for (const int32_t index : list) s << index;
        }
        // Before format 2 a stream ends with the bucket lists, so the field has to be absent, not
        // just zero.
        if (format >= 2) s << asmap_version;
        return stream;
    }
};

/** A payload with the defaults changed by edit. */
template <typename Edit>
Payload Edited(Edit edit)
{
    Payload payload;
    edit(payload);
    return payload;
}

// The success time and the attempt count get unusual values, so a test can see whether they were
// read back.
AddrInfo Entry(const CAddress& addr, const CNetAddr& source)
{
    AddrInfo info{addr, source};
    info.timeLastSuccess = NOW - 5000;
    info.nAttemptCount = 2;
    return info;
}

class AddrManPayload : public ::testing::Test
{
protected:
    NetGroupManager netgroup{{}, {}};
    MockTimeScope clock{std::chrono::seconds{NOW}};
    LogCapture log;
    // Keeps addrman logging on for the whole test; with it off, a check that expects no log line
    // would prove nothing.
    LogCategoryOn category{KXLog::ADDRMAN};

    // By default the manager starts with a random key, so bytes written after a read can match
    // only if the key came from the stream. Ratio 0 leaves out the checks around ordinary
    // operations, but loading still checks the tables, as the duplicate record case shows.
    std::unique_ptr<AddrMan> Fresh(const NetGroupManager& ng, bool deterministic = false) const
    {
        return std::make_unique<AddrMan>(ng, deterministic, /*check_ratio=*/0);
    }

    /** 300 new entries of 1.2.0.0/16 from 40 source groups, ten of them with three references, and 50 tried. */
    std::unique_ptr<AddrMan> Populated() const
    {
        auto addrman{Fresh(netgroup, /*deterministic=*/true)};
        const auto source{[](int i) { return Ip(std::to_string(20 + i % 40) + ".7.0.1"); }};
        for (int i = 0; i < 5000 && addrman->Count(std::nullopt, true) < 350; ++i) {
            addrman->Add({StoredAddr4(1, 2, i / 250, i % 250 + 1)}, source(i));
        }
        // Good() returns false when the tried slot is occupied and leaves the entry in the new
        // table. The loop then goes on with the next entry until 50 have moved.
        for (const auto& [info, where] : addrman->ListEntries(false)) {
            if (addrman->Count(std::nullopt, false) == 50) break;
            addrman->Good(info, NOW - 50);
        }
        int multi{0};
        for (const auto& [info, where] : addrman->ListEntries(false)) {
            if (multi == 10) break;
            // A further reference needs a free slot under another source group, so up to 399
            // announcements are tried. k stays far below 3600, so the stored time remains inside
            // the one-hour interval and is not replaced.
            for (int k = 1; k < 400 && addrman->LocateEntry(info)->ref_count < 3; ++k) {
                CAddress again{info};
                again.nTime = NOW - 100 + k;
                addrman->Add({again}, source(k + 7));
            }
            if (addrman->LocateEntry(info)->ref_count == 3) ++multi;
        }
        // The ASSERT macros return without a value, so a helper that returns a pointer has to use
        // EXPECT.
        EXPECT_EQ(multi, 10);
        EXPECT_EQ(addrman->Count(std::nullopt, true), 300u);
        EXPECT_EQ(addrman->Count(std::nullopt, false), 50u);
        return addrman;
    }
};

TEST_F(AddrManPayload, AnEmptyManagerWritesTheFixedLayoutAndReadsBackEmptyWithItsKey)
{
    const auto addrman{Fresh(netgroup, /*deterministic=*/true)};
    std::vector<unsigned char> expected{0x04, 0x24, 0x01};
    // 2 + 32 + 8 are the two header bytes, the key, and two 4-byte counts of zero.
    expected.resize(2 + 32 + 8, 0x00);
    expected.insert(expected.end(), {0x00, 0x04, 0x00, 0x40});
    // 1024 empty lists of 4 bytes each and the 32-byte asmap version bring the stream to 42 + 4 +
    // 4096 + 32 = 4174 bytes.
    expected.resize(expected.size() + 1024 * 4 + 32, 0x00);
    DataStream stream{Write(*addrman)};
    EXPECT_EQ(StreamBytes(stream), expected);

    const auto back{Fresh(netgroup)};
    back->Unserialize(stream);
    EXPECT_EQ(back->Count(), 0u);
    EXPECT_EQ(StreamBytes(Write(*back)), expected);
}

TEST_F(AddrManPayload, RoundTripRestoresEveryNewAndTriedSlot)
{
    const auto addrman{Populated()};
    DataStream stream{Write(*addrman)};
    const auto back{Fresh(netgroup)};
    back->Unserialize(stream);
    EXPECT_TRUE(stream.empty());
    EXPECT_EQ(Describe(back->ListEntries(false)), Describe(addrman->ListEntries(false)));
    EXPECT_EQ(Describe(back->ListEntries(true)), Describe(addrman->ListEntries(true)));
    // Both managers work without an asmap, so the stored bucket lists are used as they are. Only
    // in this way can entries with several references get all their slots back.
    EXPECT_EQ(log.Count("re-bucketing"), 0u);
    EXPECT_EQ(log.Count("addrman lost"), 0u);
}

TEST_F(AddrManPayload, AnotherAsmapRebucketsFromEachEntrysOwnSource)
{
    const auto addrman{Populated()};
    const auto news{addrman->ListEntries(false)};
    const auto tried{addrman->ListEntries(true)};
    const std::unique_ptr<NetGroupManager> asmap{TestAsmapManager()};
    // The stream carries this key into the reading manager, which was made with a random one, so
    // slots computed here also hold there.
    const uint256 key{DeterministicKey()};

    // Under the asmap each entry has one candidate slot; of entries sharing a slot only one stays.
    std::set<std::string> seen;
    std::map<std::pair<int, int>, int> new_slots;
    for (const auto& [info, where] : news) {
        // An entry with three references is listed three times but claims just one slot after
        // re-bucketing, so it may be counted only once.
        if (!seen.insert(info.ToStringAddrPort()).second) continue;
        const int bucket{info.ComputeNewBucket(key, *asmap)};
        ++new_slots[{bucket, info.ComputeBucketPosition(key, true, bucket)}];
    }
    std::map<std::pair<int, int>, int> tried_slots;
    for (const auto& [info, where] : tried) {
        const int bucket{info.ComputeTriedBucket(key, *asmap)};
        ++tried_slots[{bucket, info.ComputeBucketPosition(key, false, bucket)}];
    }
    const auto lost{[](const std::map<std::pair<int, int>, int>& slots) {
        int n{0};
        // A slot keeps one of its claimants: three entries on the same slot mean two are lost.
        for (const auto& [slot, count] : slots) n += count - 1;
        return n;
    }};
    const int lost_new{lost(new_slots)};
    ASSERT_GT(lost_new, 0) << "the fixture should make entries collide";

    DataStream stream{Write(*addrman)};
    const auto back{Fresh(*asmap)};
    back->Unserialize(stream);
    EXPECT_EQ(log.Count("Bucketing method was updated, re-bucketing addrman entries from disk"), 1u);
    EXPECT_EQ(log.Count(tinyformat::FormatToString("addrman lost %i new and %i tried addresses due to collisions or invalid addresses", lost_new, lost(tried_slots))), 1u);

    const auto rebucketed{back->ListEntries(false)};
    EXPECT_EQ(rebucketed.size(), new_slots.size());
    for (const auto& [info, where] : rebucketed) {
        EXPECT_EQ(where.ref_count, 1) << info.ToStringAddrPort();
        EXPECT_EQ(where.bucket, info.ComputeNewBucket(key, *asmap)) << info.ToStringAddrPort();
    }
    EXPECT_EQ(back->ListEntries(true).size(), tried_slots.size());
}

TEST_F(AddrManPayload, FormatZeroWithAPlainBucketCountRestoresPlacementWithoutAsmap)
{
    const auto addrman{Populated()};
    const auto news{addrman->ListEntries(false)};
    Payload payload{Edited([](Payload& p) { p.format = 0; p.compat = 32; })};
    std::map<std::string, int32_t> index_of;
    for (const auto& [info, where] : news) {
        // emplace keeps the first index, so an entry with several references is stored as one
        // record whose index appears in several bucket lists.
        const auto [it, fresh]{index_of.emplace(info.ToStringAddrPort(), static_cast<int32_t>(payload.news.size()))};
        if (fresh) payload.news.push_back(info);
        // Only the bucket is stored. The position inside it can be computed again from key,
        // address and bucket.
        payload.buckets[where.bucket].push_back(it->second);
    }
    DataStream stream{payload.Build()};
    const auto back{Fresh(netgroup)};
    back->Unserialize(stream);
    EXPECT_EQ(log.Count("re-bucketing"), 0u);
    EXPECT_EQ(Describe(back->ListEntries(false)), Describe(news));
}

TEST_F(AddrManPayload, BucketIndexesOutsideTheNewRecordsAreSkipped)
{
    const AddrInfo info{Entry(StoredAddr4(1, 2, 3, 4), Ip("5.5.5.5"))};
    const int bucket{info.ComputeNewBucket(DeterministicKey(), netgroup)};
    Payload payload;
    payload.news = {info};
    // With one record, 0 is the only index in range; -1 and 1 lie just outside it on either side.
    payload.buckets[bucket] = {-1, 0, 1};
    DataStream stream{payload.Build()};
    const auto back{Fresh(netgroup)};
    back->Unserialize(stream);
    const auto entries{back->ListEntries(false)};
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second, (EntryLocation{false, 1, bucket, info.ComputeBucketPosition(DeterministicKey(), true, bucket)}));
    EXPECT_EQ(entries[0].first.timeLastSuccess, NOW - 5000);
    EXPECT_EQ(entries[0].first.nAttemptCount, 2);
}

TEST_F(AddrManPayload, ReaderFailuresNameTheirCause)
{
    const AddrInfo info{Entry(StoredAddr4(1, 2, 3, 4), Ip("5.5.5.5"))};
    const int bucket{info.ComputeNewBucket(DeterministicKey(), netgroup)};
    // Takes the payload by value, so each case gets its own copy with the record and its matching
    // bucket index added together.
    const auto with_entry{[&](Payload p) {
        p.news.push_back(info);
        p.buckets[bucket].push_back(0);
        return p;
    }};
    // The same address is stored as records 0 and 1, both listed in one bucket.
    Payload duplicate{with_entry(Payload{})};
    duplicate.news.push_back(info);
    duplicate.buckets[bucket].push_back(1);
    // Cuts the last byte of the asmap version, so the reader gets through all records and lists
    // before it runs out of data.
    DataStream truncated{Payload{}.Build()};
    truncated.resize(truncated.size() - 1);

    const std::string too_new{tinyformat::FormatToString(
        "Unsupported format of addrman database: 5. It is compatible with formats >=5, but the maximum supported by this version of %s is 4.", PACKAGE_NAME)};
    const struct {
        const char* name;
        DataStream stream;
        // A database that is too new must throw a type of its own, so that callers can tell it
        // from corrupt data.
        bool version_error;
        std::string text; // empty: the read succeeds
    } cases[]{
        {"compat 31", Edited([](Payload& p) { p.compat = 31; }).Build(), false, "Corrupted addrman database: The compat value (31) is lower than the expected minimum value 32."},
        {"format 5, compat 36", with_entry(Edited([](Payload& p) { p.format = 5; })).Build(), false, ""},
        {"compat 37", Edited([](Payload& p) { p.format = 5; p.compat = 37; }).Build(), true, too_new},
        {"nNew 65537", Edited([](Payload& p) { p.stored_new = 65537; }).Build(), false, "Corrupt AddrMan serialization: nNew=65537, should be in [0, 65536]"},
        {"nTried -1", Edited([](Payload& p) { p.stored_tried = -1; }).Build(), false, "Corrupt AddrMan serialization: nTried=-1, should be in [0, 16384]"},
        {"addrv2 flag in format 2", [&] {
             // The records are written as for format 4 and only the format byte is changed
             // afterwards, so the reader expects the older address encoding and meets the newer
             // one.
             DataStream s{with_entry(Payload{}).Build()};
             s[0] = std::byte{2};
             return s;
         }(),
         false, "Unsupported CAddress disk format version"},
        {"duplicate record", duplicate.Build(), false, "Corrupt data. Consistency check failed with code -5"},
        {"truncated", std::move(truncated), false, "DataStream::read(): end of data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reading uses up a stream and the table is const, so each case reads a copy.
        DataStream stream{c.stream};
        const auto back{Fresh(netgroup)};
        if (c.text.empty()) {
            EXPECT_NO_THROW(back->Unserialize(stream));
            EXPECT_EQ(back->Count(), 1u);
            continue;
        }
        try {
            back->Unserialize(stream);
            ADD_FAILURE() << "no failure";
        } catch (const std::ios_base::failure& e) {
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(dynamic_cast<const InvalidAddrManVersionError*>(&e) != nullptr, c.version_error);
        }
    }
}

TEST_F(AddrManPayload, HashingStreamsCarryTheSamePayload)
{
    const auto addrman{Populated()};
    DataStream plain{Write(*addrman)};
    DataStream target;
    HashingWriter writer{target};
    addrman->Serialize(writer);
    EXPECT_EQ(StreamBytes(target), StreamBytes(plain));
    // Hashes the plain bytes separately, to show that the writer's hash covers the payload and
    // nothing else.
    HashWriter hasher;
    hasher.write(std::span{plain.data(), plain.size()});
    EXPECT_EQ(writer.GetHash(), hasher.GetHash());

    HashVerifier verifier{target};
    const auto back{Fresh(netgroup)};
    back->Unserialize(verifier);
    // Equal hashes also show that the reader consumed all that was written, for bytes left unread
    // would be missing from the verifier's hash.
    EXPECT_EQ(verifier.GetHash(), writer.GetHash());
    EXPECT_EQ(back->Count(), 350u);
}

} // namespace
