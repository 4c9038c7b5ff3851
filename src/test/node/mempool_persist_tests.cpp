/*
 * Checks what DumpMempool writes and how LoadMempool takes it back, down to the bytes of both file
 * versions. Most tests dump a pool or write a file by hand, load it into a fresh pool through
 * FakeAccept, and then compare the recorded submissions, the pool's deltas and unbroadcast set,
 * and the log lines. The fixture holds the clock at NOW so that expiry sums are exact, and tests
 * restart the log capture just before the step whose lines they compare. One test uses real
 * acceptance on two chains instead; the later ones cover replacing the file, failed writes and
 * concurrent dumps.
 */
#include <node/mempool_persist.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <kernel/mempool_options.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/script/raw_signer.h>
#include <test/script/script_test_util.h>
#include <test/util/log_capture.h>
#include <test/util/mempool_accept.h>
#include <test/util/mock_time.h>
#include <test/util/test_chain.h>
#include <test/util/txmempool.h>
#include <test/util/text_pattern.h>
#include <tx_ser_params.h>
#include <txmempool.h>
#include <util/obfuscation.h>
#include <util/time.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using node::DumpMempool;
using node::ImportMempoolOptions;
using node::LoadMempool;

constexpr int64_t NOW{1'700'000'000};
constexpr int64_t HOUR{60 * 60};

// Searches the pool's whole delta list. 0 means either no delta or a delta of zero, so a test that
// must tell them apart looks at ListPriorityDeltas itself.
CAmount DeltaOf(const CTxMemPool& pool, const Txid& txid)
{
    for (const PriorityDeltaInfo& info : pool.ListPriorityDeltas()) {
        if (info.txid == txid) return info.delta;
    }
    return 0;
}

// An id for a transaction that the pools don't hold, picked by tag. RoundTripThroughAcceptance
// counts on tag 0x01 sorting before 0xf0.
Txid MadeUpTxid(unsigned char tag) { return Txid::FromUint256(TaggedHash(tag)); }

// One submission by the loader. The defaulted comparison lets tests compare whole vectors, so the
// order of submissions is checked along with their contents.
struct AcceptCall {
    Txid txid;
    int64_t time;
    /** The pool's delta for the transaction when acceptance saw it. */
    CAmount delta;
    bool operator==(const AcceptCall&) const = default;
};

/** Stands in for acceptance: records each call, then takes the transaction unless refused or already there. */
class FakeAccept
{
public:
    // Keeps a reference, so the pool must outlive this object.
    explicit FakeAccept(CTxMemPool& pool) : m_pool{pool} {}

    std::vector<AcceptCall> calls;
    std::set<Txid> refuse;
    // Runs at the end of each call, after the transaction was added or refused; the interrupt test
    // uses it to act between two submissions.
    std::function<void()> after_call;

    // The returned function holds this, so the object must stay alive and in place while a load
    // uses it. The chain state argument is ignored.
    node::MempoolAcceptFn Fn()
    {
        return [this](Chainstate&, const CTransactionRef& tx, int64_t time) {
            const Txid& txid{tx->GetHash()};
            // The delta is read before the transaction is added, which proves that the loader sets
            // a record's delta before it submits the record and not afterwards.
            calls.push_back({txid, time, DeltaOf(m_pool, txid)});
            // A transaction already in the pool gives false just like a refused one, so the loader
            // has to look in the pool itself to count "already there" apart from "failed".
            const bool accepted{!refuse.contains(txid) && !m_pool.exists(txid)};
            if (accepted) mempool_test::Add(m_pool, tx, {.time = time});
            if (after_call) after_call();
            return accepted;
        };
    }

private:
    CTxMemPool& m_pool;
};

// One transaction entry of the file: the transaction with its witness, its entry time in seconds
// and its fee delta, in the order they are stored.
struct Record {
    CTransactionRef tx;
    int64_t time{0};
    CAmount delta{0};
};

/** The file as read field by field with the format's own layout, independent of the loader. */
struct DumpContents {
    uint64_t version{0};
    std::vector<Record> records;
    std::map<Txid, CAmount> deltas;
    std::set<Txid> unbroadcast;
    // Set when at least one byte follows the unbroadcast set, which is the last section.
    bool trailing_bytes{false};
};

// Reads the version in the clear, then for the masked version the key, and after that lets the
// file object unmask the rest. Both versions share the layout from the count on.
DumpContents ReadDump(const fs::path& path)
{
    AutoFile file{fsbridge::fopen(path, "rb")};
    DumpContents contents;
    file >> contents.version;
    if (contents.version == node::MEMPOOL_DUMP_VERSION) {
        Obfuscation obfuscation;
        file >> obfuscation;
        // The place matters: the key itself is stored in the clear, and the count that follows is
        // the first masked value.
        file.SetObfuscation(obfuscation);
    }
    uint64_t count;
    file >> count;
    for (uint64_t i{0}; i < count; ++i) {
        // The reference is used only within this pass, because the next emplace_back may move the
        // records.
        Record& record{contents.records.emplace_back()};
        file >> TX_SER_WITH_WITNESS(record.tx) >> record.time >> record.delta;
    }
    file >> contents.deltas >> contents.unbroadcast;
    std::byte extra;
    // Asks for one byte more than the format has; a result of 0 means that the file ended exactly
    // after the set.
    contents.trailing_bytes = file.ReadRaw(std::span{&extra, 1}) != 0;
    return contents;
}

/** A version 1 file written by hand. */
std::string PlainFile(const std::vector<Record>& records, const std::function<void(DataStream&)>& write_deltas = {},
                      const std::set<Txid>& unbroadcast = {})
{
    DataStream s;
    // The version and the count are both fixed eight-byte integers, unlike the map and the set,
    // which start with a compact size.
    s << node::MEMPOOL_DUMP_VERSION_NO_XOR_KEY << uint64_t{records.size()};
    for (const Record& record : records) s << TX_SER_WITH_WITNESS(*record.tx) << record.time << record.delta;
    // The callback writes the whole map section, its count included. That lets a test leave the
    // section out or write what a std::map cannot hold, such as a repeated id.
    if (write_deltas) {
        write_deltas(s);
    } else {
        s << std::map<Txid, CAmount>{};
    }
    s << unbroadcast;
    return s.str();
}

// Shared setup: a temporary directory, a test chain, a held clock and a log capture. Members are
// built in the order they are declared, so the chain is set up before the clock is held, and the
// capture starts last.
class MempoolPersistTest : public ::testing::Test
{
protected:
    TempDir m_dir;
    TestChain m_chain;
    MockTimeScope m_time{std::chrono::seconds{NOW}};
    mempool_test::TxMaker m_maker;
    // Optional so that emplace() can throw away the lines recorded so far and begin a new capture.
    std::optional<LogCapture> m_log{std::in_place};

    // The constructor's error text is dropped, so pass only options that a pool accepts.
    static std::unique_ptr<CTxMemPool> MakePool(kernel::MemPoolOptions opts = {})
    {
        bilingual_str error;
        return std::make_unique<CTxMemPool>(opts, error);
    }

    fs::path Path(const char* name) const { return m_dir.path() / name; }

    // Loads through the fake. The chain state is there because the signature asks for it, and
    // because its interrupt is what InterruptStopsBetweenTransactions triggers.
    bool Load(CTxMemPool& pool, FakeAccept& accept, const fs::path& path, ImportMempoolOptions opts = {})
    {
        return LoadMempool(pool, path, m_chain.chainstate(), std::move(opts), accept.Fn());
    }

    /** The recorded lines that contain the text, without their line ends. */
    std::vector<std::string> Lines(std::string_view containing) const
    {
        std::vector<std::string> found;
        for (const std::string& line : m_log->lines()) {
            // Each recorded line ends in a newline, which the shorter substr cuts off. An empty
            // search text matches every line.
            if (line.find(containing) != std::string::npos) found.push_back(line.substr(0, line.size() - 1));
        }
        return found;
    }
};

// Version 1 with nothing in it is 8 bytes of version, 8 of count and one zero byte each for the
// empty map and the empty set, 18 in all.
TEST_F(MempoolPersistTest, EmptyPoolFileIsHeaderCountAndTwoEmptySections)
{
    for (const bool v1 : {false, true}) {
        SCOPED_TRACE(v1);
        kernel::MemPoolOptions opts;
        opts.persist_v1_dat = v1;
        const auto pool{MakePool(opts)};
        ASSERT_TRUE(DumpMempool(*pool, Path("mempool.dat"), fsbridge::fopen, /*skip_file_commit=*/true));
        const std::string bytes{ReadRaw(Path("mempool.dat"))};
        if (v1) {
            EXPECT_EQ(ToHexText(bytes), "0100000000000000" "0000000000000000" "00" "00");
            continue;
        }
        // 8 bytes of version, 1 of key length, 8 of key, 8 of count, and 1 each for map and set
        // make 27. The key is therefore at offsets 9 to 16 and masked data starts at 17, where 17
        // % 8 = 1 picks the second key byte, bytes[10].
        ASSERT_EQ(bytes.size(), 27u);
        EXPECT_EQ(ToHexText(bytes.substr(0, 9)), "020000000000000008");
        // Count, map and set are all zero bytes, so each stored byte is the key byte of its offset.
        for (size_t p{17}; p < bytes.size(); ++p) EXPECT_EQ(bytes[p], bytes[9 + p % 8]) << p;
    }
}

// Fills two pools alike and dumps one in each version, so the plain file supplies the expected
// body of the masked one. Masking goes by the offset in the whole file, not by the distance from
// the start of the body.
TEST_F(MempoolPersistTest, KeyMasksEveryByteFromTheCountOn)
{
    kernel::MemPoolOptions v1_opts;
    v1_opts.persist_v1_dat = true;
    const auto masked_pool{MakePool()};
    const auto plain_pool{MakePool(v1_opts)};
    const CTransactionRef parent{m_maker.Root(2, /*witness=*/true)};
    const CTransactionRef child{m_maker.Spend({COutPoint{parent->GetHash(), 0}})};
    for (CTxMemPool* pool : {masked_pool.get(), plain_pool.get()}) {
        mempool_test::Add(*pool, parent, {.time = NOW - 5});
        mempool_test::Add(*pool, child, {.time = NOW - 4});
        pool->PrioritiseTransaction(child->GetHash(), 77);
        pool->PrioritiseTransaction(MadeUpTxid(9), -5);
        pool->RecordUnbroadcast(parent->GetHash());
    }
    ASSERT_TRUE(DumpMempool(*masked_pool, Path("masked.dat"), fsbridge::fopen, true));
    ASSERT_TRUE(DumpMempool(*plain_pool, Path("plain.dat"), fsbridge::fopen, true));
    const std::string masked{ReadRaw(Path("masked.dat"))};
    const std::string plain{ReadRaw(Path("plain.dat"))};
    // The masked file is longer by the key's length byte and its 8 bytes.
    ASSERT_EQ(masked.size(), plain.size() + 9);
    EXPECT_EQ(ToHexText(masked.substr(0, 9)), "020000000000000008");
    const std::string key{masked.substr(9, 8)};
    const std::string body{plain.substr(8)};
    for (size_t i{0}; i < body.size(); ++i) {
        // The body starts at offset 8 in the plain file and at 17 in the masked one.
        const size_t p{17 + i};
        ASSERT_EQ(masked[p], static_cast<char>(body[i] ^ key[p % 8])) << p;
    }
    // Two offsets worked out by hand, so that the loop's formula is not the only check: 17 % 8 is
    // 1, and 24 % 8 is 0, where the key starts over.
    EXPECT_EQ(masked[17], static_cast<char>(body[0] ^ key[1]));
    EXPECT_EQ(masked[24], static_cast<char>(body[7] ^ key[0]));

    ASSERT_TRUE(DumpMempool(*masked_pool, Path("masked.dat"), fsbridge::fopen, true));
    EXPECT_NE(ReadRaw(Path("masked.dat")).substr(9, 8), key) << "a key per dump";

    // A zero key leaves the body plain, and the loader reads it as such.
    ASSERT_TRUE(WriteRaw(Path("zero_key.dat"), std::string{"\x02\0\0\0\0\0\0\0\x08", 9} + std::string(8, '\0') + body));
    const auto target{MakePool()};
    FakeAccept accept{*target};
    ASSERT_TRUE(Load(*target, accept, Path("zero_key.dat")));
    // The child arrives with its 77 already in place, while the delta of the made-up id, which has
    // no record, can only come from the map.
    EXPECT_EQ(accept.calls, (std::vector<AcceptCall>{{parent->GetHash(), NOW - 5, 0}, {child->GetHash(), NOW - 4, 77}}));
    EXPECT_EQ(DeltaOf(*target, MadeUpTxid(9)), -5);
    EXPECT_EQ(target->UnbroadcastTxids(), std::set<Txid>{parent->GetHash()});
}

// Six transactions, each with its own fate in the target: parent, child and plain are accepted,
// refused is turned down, old has expired and present is there already. Two further deltas belong
// to ids without a transaction.
TEST_F(MempoolPersistTest, RoundTripThroughAcceptance)
{
    const auto source{MakePool()};
    const CTransactionRef parent{m_maker.Root()};
    const CTransactionRef child{m_maker.Spend({COutPoint{parent->GetHash(), 0}})};
    const CTransactionRef plain{m_maker.Root()};
    const CTransactionRef refused{m_maker.Root()};
    const CTransactionRef old{m_maker.Root()};
    const CTransactionRef present{m_maker.Root()};
    const int64_t expiry{kernel::MemPoolOptions{}.expiry};
    mempool_test::AddAll(*source, {parent, child}, {.time = NOW - 100});
    mempool_test::Add(*source, plain, {.time = NOW - 80});
    mempool_test::Add(*source, refused, {.time = NOW - 70});
    // Ten seconds beyond the cutoff of NOW - expiry.
    mempool_test::Add(*source, old, {.time = NOW - expiry - 10});
    mempool_test::Add(*source, present, {.time = NOW - 60});
    source->PrioritiseTransaction(parent->GetHash(), 500);
    source->PrioritiseTransaction(refused->GetHash(), 200);
    const Txid absent_low{MadeUpTxid(0x01)};
    const Txid absent_high{MadeUpTxid(0xf0)};
    source->PrioritiseTransaction(absent_high, -3);
    source->PrioritiseTransaction(absent_low, 7);
    source->RecordUnbroadcast(child->GetHash());
    source->RecordUnbroadcast(refused->GetHash());
    ASSERT_TRUE(DumpMempool(*source, Path("mempool.dat"), fsbridge::fopen, true));

    const DumpContents contents{ReadDump(Path("mempool.dat"))};
    EXPECT_EQ(contents.version, node::MEMPOOL_DUMP_VERSION);
    EXPECT_FALSE(contents.trailing_bytes);
    // Unrelated transactions may be dumped in any order, so the test looks up where each one
    // landed and asks only that a parent comes before its child.
    std::map<Txid, size_t> position;
    for (size_t i{0}; i < contents.records.size(); ++i) {
        const Record& record{contents.records[i]};
        position[record.tx->GetHash()] = i;
        const CTxMemPoolEntry* entry{source->GetEntry(record.tx->GetHash())};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(record.time, entry->GetTime());
        // An entry keeps no separate delta to compare here; the modified fee less the plain fee
        // gives it.
        EXPECT_EQ(record.delta, entry->GetModifiedFee() - entry->GetFee());
    }
    ASSERT_EQ(position.size(), 6u);
    EXPECT_LT(position[parent->GetHash()], position[child->GetHash()]);
    EXPECT_EQ(contents.records[position[parent->GetHash()]].delta, 500);
    EXPECT_EQ(contents.records[position[child->GetHash()]].delta, 0);
    // Only ids outside the pool are in the map. The 500 and the 200 went into the records of
    // parent and refused, so a delta is stored once.
    EXPECT_EQ(contents.deltas, (std::map<Txid, CAmount>{{absent_low, 7}, {absent_high, -3}}));
    EXPECT_EQ(contents.unbroadcast, (std::set<Txid>{child->GetHash(), refused->GetHash()}));

    const auto target{MakePool()};
    // Added with another time than the dumped one, so the load meets a transaction that it must
    // not add again.
    mempool_test::Add(*target, present, {.time = NOW});
    FakeAccept accept{*target};
    accept.refuse.insert(refused->GetHash());
    // Drops the lines of the dump, so that the lines counted below come from the load alone.
    m_log.emplace();
    ASSERT_TRUE(Load(*target, accept, Path("mempool.dat")));
    std::vector<AcceptCall> expected_calls;
    // Built from the order in the file, so the check holds whatever order the dump chose. Only old
    // is missing: present is still submitted, and acceptance declines it.
    for (const Record& record : contents.records) {
        if (record.tx->GetHash() != old->GetHash()) {
            expected_calls.push_back({record.tx->GetHash(), record.time, record.delta});
        }
    }
    EXPECT_EQ(accept.calls, expected_calls);
    EXPECT_EQ(Lines("Imported mempool transactions from file"),
              std::vector<std::string>{"Imported mempool transactions from file: 3 succeeded, 1 failed, 1 expired, 1 already there, 2 waiting for initial broadcast"});
    // The summary counts the 2 marks in the file, but refused never entered the pool, so only
    // child is marked.
    EXPECT_EQ(target->UnbroadcastTxids(), std::set<Txid>{child->GetHash()});
    EXPECT_EQ(DeltaOf(*target, parent->GetHash()), 500);
    EXPECT_EQ(DeltaOf(*target, refused->GetHash()), 200) << "kept although acceptance refused it";
    EXPECT_EQ(DeltaOf(*target, absent_low), 7);
    EXPECT_EQ(DeltaOf(*target, absent_high), -3);
    const std::vector<std::string> map_lines{Lines("(not in mempool) fee += ")};
    ASSERT_EQ(map_lines.size(), 4u); // two records' deltas before their acceptance, then the map's in id order
    EXPECT_NE(map_lines[2].find(absent_low.ToString()), std::string::npos);
    EXPECT_NE(map_lines[3].find(absent_high.ToString()), std::string::npos);

    // With both flags off the file's deltas and marks are left out.
    const auto bare{MakePool()};
    // Nothing is refused or present this time, so of the six records only old drops out and the
    // other five succeed.
    FakeAccept bare_accept{*bare};
    m_log.emplace();
    ASSERT_TRUE(Load(*bare, bare_accept, Path("mempool.dat"), {.apply_fee_delta_priority = false, .apply_unbroadcast_set = false}));
    EXPECT_TRUE(bare->ListPriorityDeltas().empty());
    EXPECT_TRUE(bare->UnbroadcastTxids().empty());
    EXPECT_EQ(bare_accept.calls.size(), 5u);
    for (const AcceptCall& call : bare_accept.calls) EXPECT_EQ(call.delta, 0);
    EXPECT_EQ(Lines("Imported mempool transactions from file"),
              std::vector<std::string>{"Imported mempool transactions from file: 5 succeeded, 0 failed, 1 expired, 0 already there, 0 waiting for initial broadcast"});
}

// Loads through the real acceptance rules instead of the fake, so fees, coins and the relay floor
// decide. Three of four transactions fit the target, and the fourth fails for want of its coin.
TEST_F(MempoolPersistTest, RealAcceptanceRebuildsThePool)
{
    // Two chain states with the same coins, except one that only the source knows.
    constexpr CAmount VALUE{100'000};
    const RawSigner signer;
    const CScript p2wpkh{PayToWitnessKeyHash(signer.PubKey())};
    // The chains' blocks are dated after the fixture's clock: mine them in real time, then hold the clock.
    m_time.Set(std::chrono::seconds{0});
    mempool_test::AcceptChain source;
    mempool_test::AcceptChain target;
    const int64_t now{GetTimeSeconds()};
    m_time.Set(std::chrono::seconds{now});
    std::vector<COutPoint> coins;
    for (int i{0}; i < 2; ++i) {
        coins.push_back(source.AddCoin(VALUE, p2wpkh));
        // Both chains must give the coin the same outpoint, or the transactions made for the
        // source would spend something unknown to the target.
        ASSERT_EQ(target.AddCoin(VALUE, p2wpkh), coins.back());
    }
    const COutPoint source_only{source.AddCoin(VALUE, p2wpkh)};
    auto spend = [&](const COutPoint& coin, CAmount coin_value, CAmount fee) {
        return MakeTransactionRef(TestChain::SpendP2wpkh(signer, {coin}, coin_value, {CTxOut{coin_value - fee, p2wpkh}}));
    };
    // The parent spends 100,000 and leaves 99,000 after its fee, which is why the child is built
    // on VALUE - 1000.
    const CTransactionRef parent{spend(coins[0], VALUE, 1000)};
    const CTransactionRef child{spend(COutPoint{parent->GetHash(), 0}, VALUE - 1000, 1000)};
    // Pays nothing: only its delta lifts it over the relay floor, on both sides.
    const CTransactionRef free_tx{spend(coins[1], VALUE, 0)};
    const CTransactionRef unknown_coin{spend(source_only, VALUE, 1000)};
    // Deltas go in before Accept is called, because free_tx would not get into the source without
    // its 2000.
    source.pool->PrioritiseTransaction(free_tx->GetHash(), 2000);
    source.pool->PrioritiseTransaction(child->GetHash(), 300);
    const Txid absent{MadeUpTxid(0x42)};
    source.pool->PrioritiseTransaction(absent, -3);
    // Raised by 100 before each call, so the four entries get now - 300, now - 200, now - 100 and
    // now. Distinct times in the past show that the target keeps the stored ones.
    int64_t time{now - 400};
    for (const CTransactionRef& tx : {parent, child, free_tx, unknown_coin}) {
        ASSERT_EQ(source.Accept(tx, false, false, time += 100).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    }
    source.pool->RecordUnbroadcast(child->GetHash());
    source.pool->RecordUnbroadcast(unknown_coin->GetHash());
    ASSERT_TRUE(DumpMempool(*source.pool, Path("mempool.dat"), fsbridge::fopen, /*skip_file_commit=*/true));

    m_log.emplace();
    // With no acceptance function passed, LoadMempool uses its own.
    ASSERT_TRUE(LoadMempool(*target.pool, Path("mempool.dat"), target.chainstate(), {}));
    EXPECT_EQ(Lines("Imported mempool transactions from file"),
              std::vector<std::string>{"Imported mempool transactions from file: 3 succeeded, 1 failed, 0 expired, 0 already there, 2 waiting for initial broadcast"});
    EXPECT_EQ(target.pool->size(), 3u);
    for (const CTransactionRef& tx : {parent, child, free_tx}) {
        SCOPED_TRACE(tx->GetHash().ToString());
        const CTxMemPoolEntry* const dumped{source.pool->GetEntry(tx->GetHash())};
        const CTxMemPoolEntry* const loaded{target.pool->GetEntry(tx->GetHash())};
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->GetTime(), dumped->GetTime());
        EXPECT_EQ(loaded->GetFee(), dumped->GetFee());
        // Equal plain and modified fees together mean that the delta survived and was applied
        // exactly once.
        EXPECT_EQ(loaded->GetModifiedFee(), dumped->GetModifiedFee());
    }
    EXPECT_FALSE(target.pool->exists(unknown_coin->GetHash()));
    EXPECT_EQ(DeltaOf(*target.pool, absent), -3);
    EXPECT_EQ(target.pool->UnbroadcastTxids(), std::set<Txid>{child->GetHash()});
}

// Each case must fail before the first submission and log exactly the listed lines. An empty path
// fails without any line.
TEST_F(MempoolPersistTest, UnreadableFilesSubmitNothing)
{
    struct Case {
        const char* name;
        std::optional<std::string> bytes; // none: no file at all
        const char* path;
        std::vector<std::string> lines;
    };
    // The length is spelled out because the text contains zero bytes, at the first of which a
    // plain literal would end.
    const std::string v2_header{"\x02\0\0\0\0\0\0\0", 8};
    // The ten zero bytes after the version or key are a complete empty body: 8 for the count and 1
    // each for map and set. The refusal is thus due to the version or the key length and not to a
    // short file.
    const std::vector<Case> cases{
        {"version 0", std::string(8, '\0') + std::string(10, '\0'), "mempool.dat", {"Unsupported mempool file version 0. Continuing anyway."}},
        {"version 3", std::string{"\x03\0\0\0\0\0\0\0", 8} + std::string(10, '\0'), "mempool.dat", {"Unsupported mempool file version 3. Continuing anyway."}},
        {"key of 7 bytes", v2_header + "\x07" + std::string(7, '\x11') + std::string(10, '\0'), "mempool.dat",
         {"Failed to deserialize mempool data on file: Obfuscation key size should be exactly 8 bytes long. Continuing anyway."}},
        {"empty file", std::string{}, "mempool.dat", {"Failed to deserialize mempool data on file: AutoFile::read: end of file. Continuing anyway."}},
        {"missing file", std::nullopt, "mempool.dat", {"Failed to open mempool file. Continuing anyway."}},
        {"empty path", std::nullopt, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path{c.path[0] == '\0' ? fs::path{} : Path(c.path)};
        std::error_code ignored;
        // Clears away the file of the case before, without which "missing file" would find one.
        fs::remove(Path("mempool.dat"), ignored);
        if (c.bytes) {
            ASSERT_TRUE(WriteRaw(path, *c.bytes));
        }
        const auto pool{MakePool()};
        FakeAccept accept{*pool};
        m_log.emplace();
        EXPECT_FALSE(Load(*pool, accept, path));
        EXPECT_TRUE(accept.calls.empty());
        std::vector<std::string> lines;
        // Collects every line rather than a selection, so an unexpected extra message fails the
        // case too.
        for (const std::string& line : m_log->lines()) lines.push_back(line.substr(0, line.size() - 1));
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(MempoolPersistTest, FileCutInsideTheDeltaMapKeepsItsTransactionsOnly)
{
    const CTransactionRef tx{m_maker.Root()};
    const Txid first{MadeUpTxid(1)};
    // Records only, then the map's count and its first entry whole, then 20 bytes of the second id.
    const size_t map_start{PlainFile({{tx, NOW, 0}}, [](DataStream&) {}).size() - 1};
    // The first call wrote no map at all, and its last byte is the empty set's count. Taking that
    // one off gives the offset where the map starts here.
    std::string bytes{PlainFile({{tx, NOW, 0}}, [&](DataStream& s) { s << std::map<Txid, CAmount>{{first, 5}, {MadeUpTxid(2), 6}}; },
                                {tx->GetHash()})};
    // 1 byte for the map's count, 40 for the first entry (a 32-byte id and an 8-byte delta) and 20
    // of the second id.
    bytes.resize(map_start + 1 + 40 + 20);
    ASSERT_TRUE(WriteRaw(Path("mempool.dat"), bytes));
    const auto pool{MakePool()};
    FakeAccept accept{*pool};
    // Records are submitted as they are read, so the transaction stays although the load fails.
    // The map is read whole before any of it is applied, and the unbroadcast set is never reached.
    EXPECT_FALSE(Load(*pool, accept, Path("mempool.dat")));
    EXPECT_TRUE(pool->exists(tx->GetHash()));
    EXPECT_EQ(DeltaOf(*pool, first), 0) << "no part of the map is applied";
    EXPECT_TRUE(pool->UnbroadcastTxids().empty());
    EXPECT_EQ(Lines("mempool data"),
              std::vector<std::string>{"Failed to deserialize mempool data on file: AutoFile::read: end of file. Continuing anyway."});
    EXPECT_TRUE(Lines("Imported").empty());
}

// A transaction is submitted only if its time is later than NOW - expiry; a time equal to the
// cutoff has expired. The load itself succeeds either way.
TEST_F(MempoolPersistTest, ExpiryCutoffIsStrict)
{
    struct Case {
        int64_t stored_time;
        int64_t expiry;
        bool use_current_time;
        std::optional<int64_t> accept_time; // none: expired
    };
    // With an expiry of one hour, NOW - HOUR is the cutoff itself and fails, while one second
    // later passes. With use_current_time the stored time is replaced by NOW before the
    // comparison: a record 100 hours old passes, and one dated an hour ahead fails at expiry 0,
    // because NOW is not later than NOW.
    const std::vector<Case> cases{
        {NOW - HOUR, HOUR, false, std::nullopt},
        {NOW - HOUR + 1, HOUR, false, NOW - HOUR + 1},
        {NOW - 100 * HOUR, HOUR, true, NOW},
        {NOW, 0, false, std::nullopt},
        {NOW + HOUR, 0, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored_time - NOW << " expiry " << c.expiry << " current " << c.use_current_time);
        const CTransactionRef tx{m_maker.Root()};
        ASSERT_TRUE(WriteRaw(Path("mempool.dat"), PlainFile({{tx, c.stored_time, 0}})));
        kernel::MemPoolOptions opts;
        opts.expiry = c.expiry;
        const auto pool{MakePool(opts)};
        FakeAccept accept{*pool};
        m_log.emplace();
        ASSERT_TRUE(Load(*pool, accept, Path("mempool.dat"), {.use_current_time = c.use_current_time}));
        if (c.accept_time) {
            EXPECT_EQ(accept.calls, (std::vector<AcceptCall>{{tx->GetHash(), *c.accept_time, 0}}));
        } else {
            EXPECT_TRUE(accept.calls.empty());
            EXPECT_EQ(Lines("Imported"), std::vector<std::string>{"Imported mempool transactions from file: 0 succeeded, 0 failed, 1 expired, "
                                                                  "0 already there, 0 waiting for initial broadcast"});
        }
    }
}

TEST_F(MempoolPersistTest, RepeatedDeltaIdKeepsItsFirstDelta)
{
    const Txid txid{MadeUpTxid(3)};
    ASSERT_TRUE(WriteRaw(Path("mempool.dat"), PlainFile({}, [&](DataStream& s) {
                             // Written by hand as a count of 2 and two pairs with the same id,
                             // since a std::map could not produce this. The later 999 neither
                             // replaces the 100 nor is added to it.
                             WriteCompactSize(s, 2);
                             s << txid << CAmount{100} << txid << CAmount{999};
                         })));
    const auto pool{MakePool()};
    FakeAccept accept{*pool};
    ASSERT_TRUE(Load(*pool, accept, Path("mempool.dat")));
    EXPECT_EQ(DeltaOf(*pool, txid), 100);
}

// Progress goes by records tried, not accepted: every transaction is refused here and the lines
// appear all the same. A line is due when the percentage enters a new tenth, and none is written
// at 100%.
TEST_F(MempoolPersistTest, ProgressLinesAtEachNewTenth)
{
    struct Case {
        size_t count;
        std::vector<std::string> progress;
    };
    std::vector<std::string> hundred;
    for (int tenth{1}; tenth <= 9; ++tenth) {
        hundred.push_back(tinyformat::FormatToString("Progress loading mempool transactions from file: %d%% (tried %d, %d remaining)", 10 * tenth,
                                                     10 * tenth, 100 - 10 * tenth));
    }
    // One of 3 is 33% and two are 66%, each in a new tenth. A single record has no step between
    // nothing and done, so it gives no progress line.
    const std::vector<Case> cases{
        {100, hundred},
        {3,
         {"Progress loading mempool transactions from file: 33% (tried 1, 2 remaining)",
          "Progress loading mempool transactions from file: 66% (tried 2, 1 remaining)"}},
        {1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<Record> records;
        for (size_t i{0}; i < c.count; ++i) records.push_back({m_maker.Root(1), NOW, 0});
        ASSERT_TRUE(WriteRaw(Path("mempool.dat"), PlainFile(records)));
        const auto pool{MakePool()};
        FakeAccept accept{*pool};
        for (const Record& record : records) accept.refuse.insert(record.tx->GetHash());
        m_log.emplace();
        ASSERT_TRUE(Load(*pool, accept, Path("mempool.dat")));
        std::vector<std::string> expected{tinyformat::FormatToString("Loading %u mempool transactions from file...", c.count)};
        expected.insert(expected.end(), c.progress.begin(), c.progress.end());
        expected.push_back(tinyformat::FormatToString(
            "Imported mempool transactions from file: 0 succeeded, %u failed, 0 expired, 0 already there, 0 waiting for initial broadcast", c.count));
        // The search text occurs in the opening line, the progress lines and the summary, so this
        // compares their order as well.
        EXPECT_EQ(Lines("mempool transactions from file"), expected);
    }
}

// The interrupt is raised inside the second submission. The loader notices it before the third,
// returns false and keeps the two transactions it has, with neither a summary nor a failure line.
TEST_F(MempoolPersistTest, InterruptStopsBetweenTransactions)
{
    std::vector<Record> records;
    for (int i{0}; i < 4; ++i) records.push_back({m_maker.Root(), NOW, 0});
    // The first transaction is marked and does get in, so an empty unbroadcast set afterwards
    // shows that the load stopped before that section.
    ASSERT_TRUE(WriteRaw(Path("mempool.dat"), PlainFile(records, {}, {records[0].tx->GetHash()})));
    const auto pool{MakePool()};
    FakeAccept accept{*pool};
    accept.after_call = [&] {
        if (accept.calls.size() == 2) m_chain.interrupt().Trigger();
    };
    EXPECT_FALSE(Load(*pool, accept, Path("mempool.dat")));
    m_chain.interrupt().Clear();
    EXPECT_EQ(accept.calls.size(), 2u);
    EXPECT_EQ(pool->size(), 2u);
    EXPECT_TRUE(pool->exists(records[1].tx->GetHash()));
    EXPECT_TRUE(pool->UnbroadcastTxids().empty());
    EXPECT_TRUE(Lines("Imported").empty());
    EXPECT_TRUE(Lines("Failed").empty());
}

/** Records the dump's file opens and directory syncs, in order. */
struct DumpRecorder {
    std::vector<std::string> events;
    std::function<void()> at_sync;

    // Passes the open on to the real fopen, so the dump works as usual. This and SyncDirectory
    // return functions that hold this, so the recorder must outlive the dump.
    fsbridge::FopenFn Open()
    {
        return [this](const fs::path& path, const char* mode) {
            // Only the file name is kept, since the directory is a different temporary one in each
            // run.
            events.push_back(fs::PathToUtf8String(path.filename()) + " " + mode);
            return fsbridge::fopen(path, mode);
        };
    }
    std::function<void(const fs::path&)> SyncDirectory()
    {
        return [this](const fs::path& dir) {
            events.push_back("sync " + fs::PathToUtf8String(dir));
            if (at_sync) at_sync();
        };
    }
};

// Runs the dump over an existing file, once with the commit and once without. The directory sync
// belongs to the commit: skipping it leaves the open as the only event.
TEST_F(MempoolPersistTest, DumpReplacesTheFileThenSyncsItsDirectory)
{
    const auto pool{MakePool()};
    const CTransactionRef a{m_maker.Root()};
    const CTransactionRef b{m_maker.Root()};
    mempool_test::AddAll(*pool, {a, b}, {.time = NOW});
    pool->RecordUnbroadcast(a->GetHash());
    const fs::path target{Path("mempool.dat")};
    for (const bool skip_file_commit : {false, true}) {
        SCOPED_TRACE(skip_file_commit);
        ASSERT_TRUE(WriteRaw(target, "old"));
        DumpRecorder recorder;
        // Called from within DumpMempool, at the moment of the directory sync. It never runs when
        // the commit is skipped, so the file is read again after the dump for both cases.
        recorder.at_sync = [&] {
            // By then the rename is done: the complete new file has the name, the temporary none.
            EXPECT_EQ(ReadDump(target).records.size(), 2u);
            EXPECT_TRUE(TemporariesIn(m_dir.path()).empty());
        };
        m_log.emplace();
        ASSERT_TRUE(DumpMempool(*pool, target, recorder.Open(), skip_file_commit, recorder.SyncDirectory()));
        // The temporary is a fresh name beside the file, made before it is opened.
        ASSERT_EQ(recorder.events.size(), skip_file_commit ? 1u : 2u);
        EXPECT_TRUE(test::MatchesWhole(recorder.events[0], std::string{"\\.zeltar-tmp-[0-9a-f]{8}-[0-9a-f]{16} wb"})) << recorder.events[0];
        if (!skip_file_commit) {
            EXPECT_EQ(recorder.events[1], "sync " + fs::PathToUtf8String(m_dir.path()));
        }
        EXPECT_EQ(ReadDump(target).records.size(), 2u);
        const std::vector<std::string> lines{Lines("")};
        // No other line may be logged, so a new message in the dump has to be added here.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Writing 2 mempool transactions to file...");
        EXPECT_EQ(lines[1], "Writing 1 unbroadcast transactions to file.");
        EXPECT_TRUE(lines[2].starts_with("Dumped mempool: ")) << lines[2];
        EXPECT_TRUE(lines[2].ends_with(tinyformat::FormatToString("s to dump, %d bytes dumped to file", fs::file_size(target)))) << lines[2];
        EXPECT_NE(lines[2].find("s to copy, "), std::string::npos);
    }
}

// Plants something other than a regular file under the dump's name and expects both directions to
// refuse it by name and reason. Opening a FIFO normally blocks until the other end is opened, so
// code that simply opened it would hang this test.
TEST_F(MempoolPersistTest, ALinkFifoOrDirectoryAtTheFileIsNeitherWaitedOnNorWrittenThrough)
{
    const auto pool{MakePool()};
    mempool_test::Add(*pool, m_maker.Root(), {.time = NOW});
    const std::string precious(1400, '\x5a');
    ASSERT_TRUE(WriteRaw(Path("precious"), precious));
    const fs::path target{Path("mempool.dat")};
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* reason;
    } cases[]{
        {"link", [&] { fs::create_symlink(Path("precious"), target); }, "it is a symbolic link"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }, "it is not a regular file"},
        {"directory", [&] { fs::create_directory(target); }, "it is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        // symlink_status looks at the link itself and does not follow it, so the comparison after
        // the dump shows that the planted thing was not replaced.
        const auto type{fs::symlink_status(target).type()};
        m_log.emplace();
        EXPECT_FALSE(DumpMempool(*pool, target, {}, /*skip_file_commit=*/true));
        EXPECT_EQ(Lines("Continuing anyway"),
                  std::vector<std::string>{"Failed to open mempool file " + fs::PathToUtf8String(target) + " for writing: " + c.reason + ". Continuing anyway."});
        EXPECT_EQ(fs::symlink_status(target).type(), type);
        EXPECT_TRUE(TemporariesIn(m_dir.path()).empty());
        // Loading skips it with a line, never waiting for a writer: the stop would wait too.
        const auto loaded_into{MakePool()};
        FakeAccept accept{*loaded_into};
        EXPECT_FALSE(Load(*loaded_into, accept, target));
        // The dump's line is in the same capture, so the loader's is the last one.
        EXPECT_EQ(Lines("Continuing anyway").back(),
                  "Failed to open mempool file " + fs::PathToUtf8String(target) + ": " + c.reason + ". Continuing anyway.");
        // Removes the link and not what it points to, which leaves the name free for the next
        // case.
        fs::remove(target);
    }
    EXPECT_EQ(ReadRaw(Path("precious")), precious);
}

// Lets the dump fail at three stages and expects the old file unchanged, the temporary gone and
// one line logged with the reason.
TEST_F(MempoolPersistTest, FailedDumpLeavesTheOldFile)
{
    const auto pool{MakePool()};
    mempool_test::Add(*pool, m_maker.Root(), {.time = NOW});
    const fs::path target{Path("mempool.dat")};
    struct Case {
        const char* name;
        fsbridge::FopenFn open;
        bool skip_file_commit;
        // A %s in it stands for the path of the temporary, which is known only once the dump has
        // run.
        std::string line;
    };
    // Opening /dev/full works, but data written to it fails with "No space left on device". So
    // small a dump can wait in the stream's buffer, so the error shows only when it is flushed: at
    // the commit, or at the close when the commit is skipped.
    const std::vector<Case> cases{
        {"open fails", [](const fs::path&, const char*) { return nullptr; }, false,
         "Failed to open mempool file %s for writing. Continuing anyway."},
        {"full disk, commit", [](const fs::path&, const char*) { return fsbridge::fopen("/dev/full", "wb"); }, false,
         "Failed to dump mempool: Commit failed. Continuing anyway."},
        {"full disk, no commit", [](const fs::path&, const char*) { return fsbridge::fopen("/dev/full", "wb"); }, true,
         "Failed to dump mempool: Error closing %s: No space left on device (28). Continuing anyway."},
    };
    const std::string old_bytes{"\x01\0\0\0\0\0\0\0previous dump", 21};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteRaw(target, old_bytes));
        DumpRecorder recorder;
        m_log.emplace();
        fs::path temporary;
        // Notes the path the dump chose, even when the open then fails or goes to /dev/full.
        const auto open{[&](const fs::path& p, const char* mode) {
            temporary = p;
            return c.open(p, mode);
        }};
        EXPECT_FALSE(DumpMempool(*pool, target, open, c.skip_file_commit, recorder.SyncDirectory()));
        EXPECT_EQ(ReadRaw(target), old_bytes);
        // Only SyncDirectory of the recorder is in use here, so no events means that a failed dump
        // never got as far as the directory sync.
        EXPECT_TRUE(recorder.events.empty());
        EXPECT_TRUE(TemporariesIn(m_dir.path()).empty());
        std::string line{c.line};
        if (const size_t at{line.find("%s")}; at != std::string::npos) line.replace(at, 2, fs::PathToUtf8String(temporary));
        EXPECT_EQ(Lines("Continuing anyway"), std::vector<std::string>{line});
    }
}

// Two threads dump the same pool to different files. The first is held inside its open while the
// second starts, and the events must still come out as one complete dump after the other.
TEST_F(MempoolPersistTest, ConcurrentDumpsDoNotInterleave)
{
    const auto pool{MakePool()};
    mempool_test::Add(*pool, m_maker.Root(), {.time = NOW});
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    // Takes the mutex itself, so it must be called without holding it; the opener below locks only
    // after its event is recorded.
    auto record = [&](const std::string& event) {
        std::lock_guard lock{mutex};
        events.push_back(event);
        changed.notify_all();
    };
    auto opener = [&](const std::string& name, bool wait_for_other) -> fsbridge::FopenFn {
        // The name and the flag are captured by value because they are parameters of opener, which
        // has returned by the time the dump calls this function.
        return [&, name, wait_for_other](const fs::path& path, const char* mode) {
            record("open " + name);
            if (wait_for_other) {
                // Give the second dump every chance to get in while this one is inside.
                std::unique_lock lock{mutex};
                // Ends early if a second event appears, which would mean that the dumps overlap.
                // When they don't, it waits out the full 300 milliseconds and the first dump goes
                // on.
                changed.wait_for(lock, std::chrono::milliseconds{300}, [&] { return events.size() > 1; });
            }
            return fsbridge::fopen(path, mode);
        };
    };
    // The end of a dump is recorded at its directory sync, which is why both dumps run with
    // skip_file_commit set to false.
    auto sync = [&](const fs::path&) { record("done"); };
    std::thread first{[&] { EXPECT_TRUE(DumpMempool(*pool, Path("first.dat"), opener("first", true), false, sync)); }};
    {
        // The second thread starts only once the first dump has reached its open, so which one
        // comes first is not left to chance.
        std::unique_lock lock{mutex};
        changed.wait(lock, [&] { return !events.empty(); });
    }
    std::thread second{[&] { EXPECT_TRUE(DumpMempool(*pool, Path("second.dat"), opener("second", false), false, sync)); }};
    first.join();
    second.join();
    EXPECT_EQ(events, (std::vector<std::string>{"open first", "done", "open second", "done"}));
}

TEST(MempoolPersistOptions, PersistFlagAndPath)
{
    TempDir dir;
    // Must precede MempoolPath: the selected chain supplies the "regtest" directory in the
    // expected path.
    SelectBaseChainParams(ChainType::REGTEST);
    ArgsManager args;
    args.ForceSetOption("-datadir", fs::PathToUtf8String(dir.path()));
    // Nothing has been set for -persistmempool yet, so this pins the default as on.
    EXPECT_TRUE(node::ShouldPersistMempool(args));
    EXPECT_EQ(node::MempoolPath(args), dir.path() / "regtest" / "mempool.dat");
    args.ForceSetOption("-persistmempool", "0");
    EXPECT_FALSE(node::ShouldPersistMempool(args));
    args.ForceSetOption("-persistmempool", "1");
    EXPECT_TRUE(node::ShouldPersistMempool(args));
}

} // namespace
