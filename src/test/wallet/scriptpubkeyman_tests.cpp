/*
 * Checks the wallet's key managers through a test storage that holds flags, name, lock state and a
 * SQLite database, and that records the scripts managers report to it. The first tests take a
 * manager that overrides nothing and pin the interface's default refusals, its log lines and its
 * two signals. The later ones parse a descriptor text, give the manager its private keys, top it
 * up, and compare what it holds in memory with the records it wrote. Helpers read those records
 * back and rebuild a second manager from them, as a load would: keys first, then BeginLoadCache,
 * then FinishLoadCache. Chain parameters must be selected before the storage is built, and changes
 * made to the storage (lock, shutdown, refused writes) are seen by managers that already exist.
 */
#include <wallet/scriptpubkeyman.h>

#include <chainparams.h>
#include <coins.h>
#include <common/messages.h>
#include <logging.h>
#include <psbt.h>
#include <script/sighash.h>
#include <script/signature_data.h>
#include <test/util/file_helpers.h>
#include <test/util/kill_child.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <test/util/log_capture.h>
#include <test/util/source_prefix.h>
#include <test/util/sqlite_access.h>
#include <test/util/test_wallet_storage.h>
#include <test/util/wallet_records.h>
#include <util/threadpool.h>
#include <wallet/stored_keys.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace wallet {
namespace {

/** Replaces nothing: every answer is the interface's own. */
class BaseOnlyManager : public ScriptPubKeyMan
{
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
};

CScript SomeScript() { return CScript{} << OP_TRUE; }

// Members are initialised in the order they are declared, so m_chain_selected has to stay above
// m_storage. The comma expression exists to run SelectChainParams inside an initializer; its value
// is true whatever happens and tells nothing.
class ScriptPubKeyManTest : public ::testing::Test
{
protected:
    // The wallet file carries the chain's message start, so the chain comes first.
    const bool m_chain_selected{(SelectChainParams(ChainType::REGTEST), true)};
    // KeepingOrReturningChangesNothing compares these two flags again after its calls, so a change
    // here has to be made there too.
    TestWalletStorage m_storage{"w1", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK};
};

TEST_F(ScriptPubKeyManTest, BaseAnswersThatNothingIsSupported)
{
    BaseOnlyManager manager{m_storage};
    const CScript script{SomeScript()};
    const CTxDestination destination{PKHash{}};

    // Both calls run while the vector is built, before the first pass of the loop. The reservation
    // sits in a lambda called on the spot so that its index can be checked right after the call
    // that might have changed it.
    for (const auto& [name, result] : std::vector<std::pair<std::string, util::Result<CTxDestination>>>{
             {"GetNewDestination", manager.GetNewDestination(OutputType::BECH32)},
             {"ReserveDestination", [&] {
                  // Starts at a value no reservation gives, so an index written by a refused call
                  // would show.
                  int64_t index{-1};
                  auto reserved{manager.ReserveDestination(OutputType::BECH32M, true, index)};
                  EXPECT_EQ(index, -1);
                  return reserved;
              }()},
         }) {
        // The next two lines read the error, which a successful result does not have; the test
        // must stop here rather than go on.
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().original, "Not supported") << name;
        EXPECT_EQ(result.error().translated, "Not supported") << name;
    }

    CMutableTransaction tx;
    // Belongs to the SignTx query below: the refusal is told by the return value alone, and the
    // map must still be empty once the queries have run.
    std::map<int, bilingual_str> input_errors;
    SignatureData sigdata;
    WalletBatch batch{m_storage.Database()};
    const CKeyingMaterial master_key(32, 0x11);
    // Each query is kept as a closure with its name, so one loop can run them and a failure says
    // which one answered yes. TopUp appears with and without an argument because the default
    // argument is a path of its own.
    const std::vector<std::pair<std::string, std::function<bool()>>> queries{
        {"IsMine", [&] { return manager.IsMine(script); }},
        {"CheckDecryptionKey", [&] { return manager.CheckDecryptionKey(master_key); }},
        {"EncryptAllKeys", [&] { return manager.EncryptAllKeys(master_key, batch); }},
        {"TopUp", [&] { return manager.TopUp(); }},
        {"TopUp(5)", [&] { return manager.TopUp(5); }},
        {"IsRangedDescriptor", [&] { return manager.IsRangedDescriptor(); }},
        {"CanProvideAddresses(external)", [&] { return manager.CanProvideAddresses(false); }},
        {"CanProvideAddresses(internal)", [&] { return manager.CanProvideAddresses(true); }},
        {"HasPrivateKeys", [&] { return manager.HasPrivateKeys(); }},
        {"HasEncryptedKeys", [&] { return manager.HasEncryptedKeys(); }},
        {"CanProvideScript", [&] { return manager.CanProvideScript(script, sigdata); }},
        {"SignTx", [&] { return manager.SignTx(tx, {}, 1, input_errors); }},
    };
    for (const auto& [name, query] : queries) EXPECT_FALSE(query()) << name;
    EXPECT_TRUE(input_errors.empty());

    EXPECT_EQ(manager.UnusedPoolSize(), 0u);
    EXPECT_EQ(manager.CreationTime(), 0);
    EXPECT_EQ(manager.Id(), uint256{});
    // Ties the two ways of asking together: an id that equals a default uint256 must also report
    // itself as null, which ConstructionAndIds relies on for a manager without a descriptor.
    EXPECT_TRUE(manager.Id().IsNull());
    EXPECT_EQ(manager.SolvingProviderFor(script), nullptr);
    EXPECT_EQ(manager.KeyMetadataFor(destination), nullptr);
    EXPECT_TRUE(manager.ScriptPubKeys().empty());
    EXPECT_TRUE(manager.MarkUnusedAddresses(script).empty());

    // Passed to two signing calls and checked after both: a failed signing must not leave a
    // partial signature behind.
    std::string signature;
    EXPECT_EQ(manager.SignMessageWithKey("message", PKHash{}, signature), MessageSigningResult::SigningFailed);
    EXPECT_EQ(SigningResultText(manager.SignMessageWithKey("message", PKHash{}, signature)), "Sign failed");
    EXPECT_TRUE(signature.empty());

    PartiallySignedTransaction psbt;
    const PrecomputedTransactionData txdata;
    // A marker rather than a count. The unsupported FillPSBT must leave it alone; were it reset to
    // 0, a caller adding up signatures over several managers would lose what it had.
    int n_signed{7};
    EXPECT_EQ(manager.FillPSBT(psbt, txdata, std::nullopt, true, false, &n_signed, true), common::PSBTError::UNSUPPORTED);
    // The same call with its default arguments, which must end in the same refusal as the one that
    // spells them out.
    const std::optional<common::PSBTError> defaults_error{manager.FillPSBT(psbt, txdata)};
    ASSERT_TRUE(defaults_error.has_value());
    // Pins the enumerator's number as well as its name, so inserting or reordering values in the
    // enum fails here.
    EXPECT_EQ(static_cast<int>(*defaults_error), 4);
    EXPECT_EQ(common::PSBTErrorText(*defaults_error).original, "Signer does not support PSBT");
    EXPECT_EQ(n_signed, 7);
}

TEST_F(ScriptPubKeyManTest, KeepingOrReturningChangesNothing)
{
    BaseOnlyManager manager{m_storage};
    int emitted{0};
    // Declared after the manager and the counter, so these connections end first when the test
    // leaves and no slot can reach a counter that is gone.
    const kyxsignals::scoped_connection addresses{manager.CanProvideAddressesChanged.connect([&] { ++emitted; })};
    const kyxsignals::scoped_connection times{manager.CreationTimeChanged.connect([&](const ScriptPubKeyMan*, int64_t) { ++emitted; })};

    // Nothing was reserved beforehand: indexes 0 and 3, both values of the flag and an empty
    // destination are given to show that the defaults do not look at their arguments in any way
    // that has an effect.
    manager.KeepDestination(0, OutputType::BECH32);
    manager.ReturnDestination(0, true, PKHash{});
    manager.ReturnDestination(3, false, CNoDestination{});

    EXPECT_EQ(emitted, 0);
    EXPECT_EQ(m_storage.Flags(), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
    EXPECT_TRUE(m_storage.TopUps().empty());
    EXPECT_EQ(RecordCount(m_storage.Database()), 0u);
    EXPECT_FALSE(manager.CanProvideAddresses());
    EXPECT_EQ(manager.UnusedPoolSize(), 0u);
    EXPECT_FALSE(manager.GetNewDestination(OutputType::BECH32));
}

/** Captures the logger's lines with their category and level tags, and the debug log file where the rate limiter acts. */
class WalletLogPrintfTest : public ScriptPubKeyManTest
{
protected:
    // The switch sits on the logger that GetLogger() returns, not in the fixture, so it would
    // outlive the test. TearDown has to clear it or later tests would find tags in their lines.
    void SetUp() override { GetLogger().m_always_print_category_level = true; }
    void TearDown() override { GetLogger().m_always_print_category_level = false; }

    // Moves on by one character after each hit, so overlapping occurrences count separately: "aa"
    // is found twice in "aaa", at 0 and at 1. The texts looked for here cannot overlap themselves,
    // so for them this is the plain number of occurrences.
    size_t CountInFile(std::string_view text) const
    {
        const std::string file_text{ReadRaw(m_dir.path() / "debug.log")};
        size_t count{0};
        for (size_t at{file_text.find(text)}; at != std::string::npos; at = file_text.find(text, at + 1)) ++count;
        return count;
    }

    // Has to stand before m_capture, whose path is built from it; the directory is then also
    // removed after the capture has ended.
    TempDir m_dir;
    LogCapture m_capture{m_dir.path() / "debug.log"};
};

TEST_F(WalletLogPrintfTest, LinesCarryTheWalletNameAtInfoLevel)
{
    ASSERT_TRUE(m_capture.started());
    BaseOnlyManager manager{m_storage};
    // The empty name has a wording of its own, and the last name carries brackets and a percent
    // sign: used as part of the format string instead of as an argument, it would garble the line.
    for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
             {"", "[all:info] [default wallet] top-up of 7 keys\n"},
             {"w1", "[all:info] [w1] top-up of 7 keys\n"},
             {"name with [brackets] and 100%", "[all:info] [name with [brackets] and 100%] top-up of 7 keys\n"},
         }) {
        // The manager was built before the name changes, so each line shows that the name is asked
        // for when the line is written and not remembered from construction.
        m_storage.SetName(name);
        manager.WalletLogPrintf("top-up of %d keys\n", 7);
        ASSERT_FALSE(m_capture.lines().empty());
        EXPECT_EQ(m_capture.lines().back(), expected);
    }
}

TEST_F(WalletLogPrintfTest, LinesAreRateLimited)
{
    ASSERT_TRUE(m_capture.started());
    std::function<void()> window_end;
    GetLogger().SetRateLimiter(KXLog::LogRateLimiter::Create(
        [&](std::function<void()> task, std::chrono::milliseconds) { window_end = std::move(task); }, 300, 3600s));
    BaseOnlyManager manager{m_storage};
    constexpr int LINES{40};
    for (int i{0}; i < LINES; ++i) manager.WalletLogPrintf("line %d\n", i);
    const size_t written{CountInFile("[w1] line ")};
    // Some lines must get through before the limit acts and some must be held back after it. The
    // exact number depends on the length of the tags, so it is bounded and not fixed.
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, size_t{LINES});
    // The notice names the header in which WalletLogPrintf does its logging, not the caller's
    // place in this test, and it appears once however many lines were dropped.
    EXPECT_EQ(CountInFile("Excessive logging detected from " + SOURCE_PREFIX + "wallet/scriptpubkeyman.h"), 1u);
}

TEST_F(ScriptPubKeyManTest, SlotsRunOnTheEmittingThreadInConnectionOrder)
{
    BaseOnlyManager manager{m_storage};
    // One record for both signals. Slots of the signal without arguments leave manager and time at
    // their defaults, so those two fields mean something only for the time slots.
    struct Call {
        std::string slot;
        std::thread::id thread;
        const ScriptPubKeyMan* manager{nullptr};
        int64_t time{0};
    };
    std::vector<Call> calls;
    std::vector<kyxsignals::scoped_connection> connections;
    // The name is copied into each slot, because the loop variable is gone by the time the slots
    // run. The two signals are connected in turn, a, a time, b, b time, yet each signal keeps an
    // order of its own, which is what the expected list shows.
    for (const std::string slot : {"a", "b", "c"}) {
        connections.emplace_back(manager.CanProvideAddressesChanged.connect([&calls, slot] {
            calls.push_back({slot, std::this_thread::get_id()});
        }));
        connections.emplace_back(manager.CreationTimeChanged.connect([&calls, slot](const ScriptPubKeyMan* from, int64_t time) {
            calls.push_back({slot + " time", std::this_thread::get_id(), from, time});
        }));
    }

    std::thread::id emitter_id;
    size_t seen_after_first_emit{0};
    // The slots append to calls without a lock. That works only while they run on this one thread,
    // as the test claims; the main thread reads the vector after the join.
    std::thread emitter{[&] {
        emitter_id = std::this_thread::get_id();
        manager.CanProvideAddressesChanged();
        // Synchronous: every slot has run when the emission returns.
        seen_after_first_emit = calls.size();
        manager.CreationTimeChanged(&manager, 1'600'000'000);
    }};
    // The join orders the emitter's writes to calls, emitter_id and seen_after_first_emit before
    // the reads below, so none of them needs to be atomic.
    emitter.join();

    EXPECT_EQ(seen_after_first_emit, 3u);
    ASSERT_EQ(calls.size(), 6u);
    const std::vector<std::string> order{"a", "b", "c", "a time", "b time", "c time"};
    for (size_t i{0}; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].slot, order[i]);
        EXPECT_EQ(calls[i].thread, emitter_id) << calls[i].slot;
        // Entries 0 to 2 come from the signal without arguments; 3 to 5 come from the time signal
        // and must carry the sender and the time that were emitted.
        if (i >= 3) {
            EXPECT_EQ(calls[i].manager, &manager);
            EXPECT_EQ(calls[i].time, 1'600'000'000);
        }
    }
}

/**
 * One thread emits without pause, numbering each emission before it starts; another connects and
 * disconnects a slot many times. An emission already under way may still reach the slot, but no
 * emission numbered after the disconnect returned may.
 */
template <typename Connect, typename Emit>
void CheckDisconnectWhileEmitting(Connect connect, Emit emit)
{
    // The number of the latest emission begun. It is stored before emit is called, so an emission
    // that can reach a slot has already been announced here.
    std::atomic<int64_t> started{0};
    std::atomic<bool> stop{false};
    std::thread emitter{[&] {
        // Counting starts at 1, which leaves 0 free to mean that the slot has not run yet.
        for (int64_t n{1}; !stop.load(); ++n) {
            started.store(n);
            emit(n);
        }
    }};
    // A race shows itself only now and then, so the connect and disconnect are repeated while the
    // same emitter keeps going.
    for (int round{0}; round < 200; ++round) {
        // Shared with the slot, so a call that is still running after the disconnect touches live memory.
        auto highest_seen{std::make_shared<std::atomic<int64_t>>(0)};
        // A plain store is enough to keep the highest number: the slot runs on the single emitter
        // thread, where n only grows. The connection is not a scoped one, since the moment of the
        // disconnect is what is being tested.
        kyxsignals::connection connection{connect([highest_seen](int64_t n) { highest_seen->store(n); })};
        // One limit for both waits of a round, so a slot that never runs or an emitter that stalls
        // ends in a reported failure and not in a hang.
        const auto deadline{std::chrono::steady_clock::now() + 60s};
        while (highest_seen->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (highest_seen->load() == 0) {
            ADD_FAILURE() << "the slot never ran, round " << round;
            break;
        }
        connection.disconnect();
        // Read after disconnect has returned, so it may include an emission that began just after
        // it; the check is lenient by that much. If 41 is read, the slot may have seen 41, but
        // seeing 42 is a failure.
        const int64_t last_possible{started.load()};
        // Let many later emissions pass before judging.
        while (started.load() < last_possible + 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_LE(highest_seen->load(), last_possible) << "round " << round;
    }
    // The emitter uses both atomics and the emit function by reference, so it has to be stopped
    // and joined before this function returns.
    stop.store(true);
    emitter.join();
}

TEST_F(ScriptPubKeyManTest, DisconnectingFromAnotherThreadWhileOneEmits)
{
    BaseOnlyManager manager{m_storage};
    // The time argument is free to carry the emission's number, so the slot simply records what it
    // is given.
    CheckDisconnectWhileEmitting(
        [&](std::function<void(int64_t)> record) {
            return manager.CreationTimeChanged.connect([record](const ScriptPubKeyMan*, int64_t time) { record(time); });
        },
        [&](int64_t n) { manager.CreationTimeChanged(&manager, n); });

    // The slot without arguments learns the emission's number from the emitting thread itself.
    thread_local int64_t emission{0};
    CheckDisconnectWhileEmitting(
        [&](std::function<void(int64_t)> record) {
            return manager.CanProvideAddressesChanged.connect([record] { record(emission); });
        },
        [&](int64_t n) {
            // Lambdas do not capture a thread_local variable: each use means the copy of the
            // thread running it. This sets the emitter's copy, and the slot, run synchronously on
            // the same thread, reads that one; the main thread's copy stays 0.
            emission = n;
            manager.CanProvideAddressesChanged();
        });
}

TEST_F(ScriptPubKeyManTest, DestroyingTheManagerReleasesItsSlots)
{
    const auto token{std::make_shared<int>(0)};
    auto manager{std::make_unique<BaseOnlyManager>(m_storage)};
    // The connections are dropped at once: only the signals hold the slots.
    manager->CanProvideAddressesChanged.connect([token] {});
    manager->CreationTimeChanged.connect([token](const ScriptPubKeyMan*, int64_t) {});
    // The local token is one owner and the copies inside the two slots are the others. A count of
    // 3 after the connections were dropped shows that dropping a plain connection object does not
    // disconnect its slot.
    EXPECT_EQ(token.use_count(), 3);
    manager.reset();
    EXPECT_EQ(token.use_count(), 1);
}

} // namespace
} // namespace wallet

// The descriptor key manager, over a real SQLite wallet.
namespace wallet {
namespace {

/** The text of the std::exception fn throws, or "(nothing thrown)". */
std::string ErrorText(auto&& fn)
{
    // A call that returns normally yields the text at the end, so comparing with an expected
    // message also fails when nothing is thrown. An exception not derived from std::exception
    // passes through to the test framework.
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

/** The stored blocks of a descriptor's positions, by block index. */
std::vector<std::pair<uint32_t, std::vector<unsigned char>>> StoredBlocks(WalletDatabase& database, const uint256& id)
{
    // The blocks are returned as the raw bytes of their records, not decoded, so that tests can
    // compare two records byte for byte or damage one and write it back.
    std::vector<std::pair<uint32_t, std::vector<unsigned char>>> blocks;
    std::unique_ptr<DatabaseBatch> batch{database.MakeBatch()};
    // A key begins with its kind and the descriptor's id. With both in the prefix the cursor stays
    // within this descriptor, even when the storage holds several.
    DataStream prefix;
    prefix << DBKeys::WALLETDESCRIPTORSCRIPTS << id;
    std::unique_ptr<DatabaseCursor> cursor{batch->GetNewPrefixCursor(prefix)};
    DataStream key, value;
    // Whatever is not MORE ends the walk, a failed read as well as the end of the records; a
    // failure would show as missing blocks and not as an error of its own.
    while (cursor->Next(key, value) == DatabaseCursor::Status::MORE) {
        std::string kind;
        uint256 read_id;
        uint32_t index;
        // The parts must be read in the order in which the key was written: kind, id, then the
        // block's index.
        key >> kind >> read_id >> index;
        std::vector<unsigned char> block;
        value >> block;
        blocks.emplace_back(index, std::move(block));
    }
    return blocks;
}

/** The cache as its records hold it, read the way a loader would. */
DescriptorCache StoredCache(WalletDatabase& database, const uint256& id)
{
    DescriptorCache cache;
    std::unique_ptr<DatabaseBatch> batch{database.MakeBatch()};
    // Two kinds of record make up one cache, and each needs a cursor of its own because the kind
    // is the first part of the prefix.
    for (const std::string& kind : {DBKeys::WALLETDESCRIPTORCACHE, DBKeys::WALLETDESCRIPTORLHCACHE}) {
        DataStream prefix;
        prefix << kind << id;
        std::unique_ptr<DatabaseCursor> cursor{batch->GetNewPrefixCursor(prefix)};
        DataStream key, value;
        while (cursor->Next(key, value) == DatabaseCursor::Status::MORE) {
            std::string read_kind;
            uint256 read_id;
            uint32_t key_exp_index;
            key >> read_kind >> read_id >> key_exp_index;
            std::vector<unsigned char> code;
            value >> code;
            CExtPubKey xpub;
            xpub.Decode(code.data());
            // The last hardened keys are told apart by their kind. Parent and derived keys share
            // the other kind and differ only in the length of the record's key: it ends after
            // key_exp_index for a parent, while a derived key has its position behind it. That is
            // why key.empty() is asked only after the index has been read.
            if (kind == DBKeys::WALLETDESCRIPTORLHCACHE) {
                cache.CacheLastHardenedExtPubKey(key_exp_index, xpub);
            } else if (key.empty()) {
                cache.CacheParentExtPubKey(key_exp_index, xpub);
            } else {
                uint32_t der_index;
                key >> der_index;
                cache.CacheDerivedExtPubKey(key_exp_index, der_index, xpub);
            }
            // Both streams are used again for the next record, so bytes left unread must not stay
            // in front of it.
            key.clear();
            value.clear();
        }
    }
    return cache;
}

/** Two script sets with their own salts compare only as ordered sets. */
std::set<CScript> Ordered(const std::unordered_set<CScript, SaltedSipHasher>& scripts) { return {scripts.begin(), scripts.end()}; }

// Repeats one byte 32 times and marks the public key as compressed, so the same fill gives the
// same key in each run. Not every fill works: 32 bytes of 0x00 or of 0xff lie outside the range of
// valid secp256k1 private keys.
CKey FixedKey(unsigned char fill)
{
    const std::vector<unsigned char> bytes(32, fill);
    CKey key;
    key.Set(bytes.begin(), bytes.end(), true);
    return key;
}

// Base of the descriptor tests. Parse turns a text into a WalletDescriptor and the keys found in
// it, Manager builds a manager on m_storage and stores those keys, and Reload builds a second
// manager from the records alone. Managers made this way share one storage and one database, so a
// record written by one is visible to the next, and TopUps() lists the reports of them all.
class DescriptorManagerTest : public ::testing::Test
{
protected:
    const bool m_chain_selected{(SelectChainParams(ChainType::REGTEST), true)};
    TestWalletStorage m_storage{"w", WALLET_FLAG_DESCRIPTORS};
    // The seed is the bytes 1 to 32, so keys, addresses and descriptor ids are the same in each
    // run. The killed child and its parent depend on that: both reach the same descriptor id
    // without exchanging it.
    const CExtKey m_master{[] {
        std::vector<std::byte> seed(32);
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = std::byte(i + 1);
        CExtKey key;
        key.SetSeed(seed);
        return key;
    }()};
    // The wallet's encryption key, not to be confused with m_master, which is the root that
    // addresses are derived from.
    const CKeyingMaterial m_master_key{CKeyingMaterial(32, 0x5a)};

    // The encoding carries the selected chain's prefix, so this works only after m_chain_selected
    // has been initialised.
    std::string Xprv() const { return EncodeExtKey(m_master); }
    std::string Ranged() const { return "wpkh(" + Xprv() + "/0/*)"; }
    // Hardened steps can be derived only from a private key. Tests take this form when they need
    // positions that a locked or keyless manager cannot derive, and Ranged() when public
    // derivation is enough.
    std::string Hardened() const { return "wpkh(" + Xprv() + "/0h/*h)"; }

    /** The address of index i of the unhardened ranged descriptor, by plain key derivation. */
    CTxDestination RangedAddress(unsigned int i) const
    {
        // Follows the path /0/i step by step with CExtKey and without the descriptor code, so a
        // fault in the expansion of descriptors cannot hide by appearing on both sides of a
        // comparison.
        CExtKey branch, child;
        EXPECT_TRUE(m_master.Derive(branch, 0));
        EXPECT_TRUE(branch.Derive(child, i));
        return WitnessV0KeyHash{child.key.GetPubKey()};
    }

    WalletDescriptor Parse(const std::string& text, FlatSigningProvider& keys, int32_t next_index = 0) const
    {
        // keys is an output: the parser puts the private keys it finds in the text there, and a
        // caller that ignores them gets a descriptor nothing can sign for.
        std::string error;
        auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
        EXPECT_EQ(parsed.size(), 1u) << error;
        // The range starts as 0 to 0, which is empty. The manager therefore holds no script until
        // a top-up or a load, whatever next_index says.
        return WalletDescriptor{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1700000000, 0, 0, next_index};
    }

    /** A manager holding the descriptor and, through AddDescriptorKey, its private keys. */
    std::unique_ptr<DescriptorScriptPubKeyMan> Manager(const std::string& text, int64_t pool_size = 1000, int32_t next_index = 0)
    {
        FlatSigningProvider keys;
        auto manager{std::make_unique<DescriptorScriptPubKeyMan>(m_storage, Parse(text, keys, next_index), pool_size)};
        // The keys go in before any top-up, as a hardened range cannot be derived without them.
        // They are also written to the database, as plain or as encrypted records depending on
        // whether Encrypt() ran earlier.
        for (const auto& [id, key] : keys.keys) manager->AddDescriptorKey(key, key.GetPubKey());
        return manager;
    }

    void Encrypt()
    {
        // From here on, managers add their keys in encrypted form; keys added earlier are not
        // converted. The encryption key is at hand afterwards, so a test that wants a locked
        // wallet has to call Lock() as well.
        m_storage.SetMasterKeys({{1, CMasterKey{}}});
        m_storage.SetEncryptionKey(m_master_key);
    }

    void QueryOnly(bool on)
    {
        // With query_only on, SQLite refuses statements that would change the database and still
        // answers reads, which makes writes fail without touching the file. It stays on for this
        // connection until switched off. An ASSERT in this helper leaves only the helper, not the
        // test that called it.
        ASSERT_EQ(SQLiteTestAccess::Exec(m_storage.SQLite(), on ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF"), SQLITE_OK);
    }

    int32_t StoredNextIndex(const DescriptorScriptPubKeyMan& manager)
    {
        const auto stored{StoredDescriptor(m_storage.Database(), manager.Id())};
        // The answer -1 stands for a missing record, so a test that expects an index also notices
        // when the descriptor was not stored at all.
        return stored ? stored->next_index : -1;
    }

    /** A manager rebuilt from the stored descriptor, key (with_keys) and cache records, as at load. */
    std::unique_ptr<DescriptorScriptPubKeyMan> Reload(const uint256& id, bool with_keys = true)
    {
        const auto stored{StoredDescriptor(m_storage.Database(), id)};
        if (!stored) return nullptr;
        // The range, next index and creation time come from the stored record. The pool size is
        // not part of it and is given again, so a reloaded manager may have another one than its
        // source.
        auto manager{std::make_unique<DescriptorScriptPubKeyMan>(m_storage, *stored, 1000)};
        std::unique_ptr<DatabaseBatch> batch{m_storage.Database().MakeBatch()};
        DataStream prefix;
        prefix << DBKeys::WALLETDESCRIPTORKEY << id;
        std::unique_ptr<DatabaseCursor> cursor{batch->GetNewPrefixCursor(prefix)};
        DataStream key, value;
        // Without with_keys the cursor is not advanced at all, which leaves a manager that can use
        // nothing but the cache and the blocks. Only plain key records are read here; encrypted
        // ones are of another kind.
        while (with_keys && cursor->Next(key, value) == DatabaseCursor::Status::MORE) {
            std::string kind;
            uint256 read_id;
            CPubKey pubkey;
            CPrivKey privkey;
            key >> kind >> read_id >> pubkey;
            value >> privkey;
            CKey plain;
            // skip_check leaves out the test that the private key belongs to the public key, so a
            // mismatched pair would be loaded as it stands.
            if (plain.Load(privkey, pubkey, /*skip_check=*/true)) manager->LoadPlainKey(pubkey.GetID(), plain);
            key.clear();
            value.clear();
        }
        // The keys are in place by now, so positions that the records do not cover can still be
        // derived. Neither a pool nor a progress object is given, and the third argument keeps the
        // old position records.
        manager->BeginLoadCache(StoredCache(m_storage.Database(), id), StoredBlocks(m_storage.Database(), id), false, nullptr, nullptr);
        // The answer is not looked at here; callers judge the load by the scripts and warnings of
        // the manager returned.
        manager->FinishLoadCache(nullptr);
        return manager;
    }
};

TEST_F(DescriptorManagerTest, ConstructionAndIds)
{
    DescriptorScriptPubKeyMan empty{m_storage, 1000};
    FlatSigningProvider keys;
    const WalletDescriptor descriptor{Parse(Ranged(), keys)};
    DescriptorScriptPubKeyMan holding{m_storage, descriptor, 1000};
    // A manager without a descriptor and one that has a descriptor but was neither topped up nor
    // loaded look the same from here: -1 is the cached index that means nothing is cached.
    for (const DescriptorScriptPubKeyMan* manager : {&empty, &holding}) {
        EXPECT_EQ(manager->MaxCachedIndex(), -1);
        EXPECT_FALSE(manager->KeysVerified());
        EXPECT_TRUE(manager->ScriptPubKeys().empty());
    }
    EXPECT_TRUE(empty.Id().IsNull());
    // Until it is given a descriptor there is nothing to derive, hand out or print.
    EXPECT_FALSE(empty.TopUp());
    EXPECT_FALSE(empty.CanProvideAddresses());
    EXPECT_FALSE(empty.GetNewDestination(OutputType::BECH32));
    std::string text;
    EXPECT_FALSE(empty.GetDescriptorString(text, false));
    // Even its own empty descriptor does not match: the absence of a descriptor on either side, or
    // on both, counts as no match.
    EXPECT_FALSE(empty.MatchesDescriptorId(empty.GetWalletDescriptor()));
    EXPECT_FALSE(holding.MatchesDescriptorId(WalletDescriptor{}));
    EXPECT_FALSE(empty.MatchesDescriptorId(descriptor));
    EXPECT_TRUE(holding.MatchesDescriptorId(descriptor));
    // The id follows from the descriptor itself. That is what lets other tests find a record again
    // by parsing the same text.
    EXPECT_EQ(descriptor.id, DescriptorID(*descriptor.descriptor));
    EXPECT_EQ(holding.Id(), descriptor.id);
    EXPECT_FALSE(descriptor.id.IsNull());
}

TEST_F(DescriptorManagerTest, TopUpDerivesAndStoresTheWindowInOneGo)
{
    auto manager{Manager(Ranged())};
    int emitted{0};
    manager->CanProvideAddressesChanged.connect([&] { ++emitted; });

    ASSERT_TRUE(manager->TopUp());
    // The range is half open: a pool of 1000 from index 0 gives range_end 1000 and a last cached
    // index of 999.
    EXPECT_EQ(manager->MaxCachedIndex(), 999);
    EXPECT_EQ(manager->ScriptPubKeys().size(), 1000u);
    EXPECT_EQ(manager->UnusedPoolSize(), 1000u);
    // One signal and, below, one report to the storage for the whole window, not one per script.
    EXPECT_EQ(emitted, 1);
    const auto calls{m_storage.TopUps()};
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].manager, manager.get());
    EXPECT_EQ(calls[0].scripts.size(), 1000u);
    for (const CScript& script : calls[0].scripts) EXPECT_TRUE(manager->IsMine(script));
    EXPECT_TRUE(manager->IsMine(GetScriptForDestination(RangedAddress(999))));
    // Index 1000 is the first one outside the window, so it must not be recognised yet.
    EXPECT_FALSE(manager->IsMine(GetScriptForDestination(RangedAddress(1000))));

    const auto stored{StoredDescriptor(m_storage.Database(), manager->Id())};
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->range_start, 0);
    EXPECT_EQ(stored->range_end, 1000);
    EXPECT_GT(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORCACHE), 0u);
    // The stored cache alone reproduces every script.
    auto reloaded{Reload(manager->Id(), /*with_keys=*/false)};
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(Ordered(reloaded->ScriptPubKeys()) == Ordered(manager->ScriptPubKeys()));
    // Shows that the scripts compared above came from the records and not from a derivation with
    // private keys.
    EXPECT_FALSE(reloaded->HasPrivateKeys());
}

TEST_F(DescriptorManagerTest, TopUpWithinTheWindowDerivesAndWritesNothing)
{
    auto manager{Manager(Ranged(), 1000, /*next_index=*/10)};
    ASSERT_TRUE(manager->TopUp());
    // The window is counted from the next index: 10 plus a pool of 1000 gives 1010.
    EXPECT_EQ(manager->GetWalletDescriptor().range_end, 1010);
    {
        std::unique_ptr<DatabaseBatch> batch{m_storage.Database().MakeBatch()};
        // Erasing the record works as a detector: if the next top-up wrote the descriptor, even
        // unchanged, the record would be there again at the end.
        ASSERT_TRUE(batch->Erase(std::make_pair(DBKeys::WALLETDESCRIPTOR, manager->Id())));
    }
    int emitted{0};
    manager->CanProvideAddressesChanged.connect([&] { ++emitted; });
    // A size of 5 asks for positions up to 10 + 5 = 15, which the range to 1010 already covers.
    // The signal is still emitted and the storage is still called, with an empty set.
    ASSERT_TRUE(manager->TopUp(5));
    EXPECT_EQ(manager->MaxCachedIndex(), 1009);
    EXPECT_EQ(emitted, 1);
    const auto calls{m_storage.TopUps()};
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].scripts.empty());
    // Every load tops up: a full pool rewrites no record (the erased one stays erased).
    EXPECT_FALSE(StoredDescriptor(m_storage.Database(), manager->Id()));
}

TEST_F(DescriptorManagerTest, HandingOutAddresses)
{
    auto manager{Manager(Ranged())};
    ASSERT_TRUE(manager->TopUp());
    auto first{manager->GetNewDestination(OutputType::BECH32)};
    ASSERT_TRUE(first) << first.error().original;
    EXPECT_EQ(*first, RangedAddress(0));
    // The pool is topped up before the index moves on. The first call sees index 0 and leaves the
    // end at 1000; the second sees index 1 and extends it to 1001.
    EXPECT_EQ(manager->GetWalletDescriptor().range_end, 1000);
    EXPECT_EQ(StoredNextIndex(*manager), 1);

    auto second{manager->GetNewDestination(OutputType::BECH32)};
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, RangedAddress(1));
    EXPECT_EQ(manager->GetWalletDescriptor().range_end, 1001);
    EXPECT_EQ(manager->MaxCachedIndex(), 1000);
    EXPECT_EQ(StoredNextIndex(*manager), 2);

    // The descriptor gives bech32 addresses, so asking for bech32m is a mistake by the caller and
    // is answered with an exception, not with an error result. The index must not move, or an
    // address would be skipped.
    EXPECT_EQ(ErrorText([&] { (void)manager->GetNewDestination(OutputType::BECH32M); }),
              "GetNewDestination: Types are inconsistent. Stored type does not match type of newly generated address");
    EXPECT_EQ(manager->GetWalletDescriptor().next_index, 2);
}

TEST_F(DescriptorManagerTest, ADescriptorWithoutRangeHasOneIndexAndHandsNothingOut)
{
    auto manager{Manager("wpkh(" + EncodeSecret(FixedKey(7)) + ")")};
    // The size asked for is ignored without a wildcard: there is one position, so the range
    // becomes 0 to 1 whether 50 or 1 is asked.
    ASSERT_TRUE(manager->TopUp(50));
    const WalletDescriptor descriptor{manager->GetWalletDescriptor()};
    EXPECT_EQ(descriptor.range_start, 0);
    EXPECT_EQ(descriptor.range_end, 1);
    EXPECT_EQ(manager->MaxCachedIndex(), 0);
    EXPECT_EQ(manager->ScriptPubKeys().size(), 1u);
    EXPECT_FALSE(manager->IsRangedDescriptor());
    EXPECT_FALSE(manager->CanProvideAddresses());
    // The one script is watched, but handing it out again and again would reuse an address, so a
    // new destination is refused although the pool is not empty.
    auto result{manager->GetNewDestination(OutputType::BECH32)};
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().original, "No addresses available");
}

TEST_F(DescriptorManagerTest, ReservingReturningAndKeeping)
{
    auto manager{Manager(Ranged())};
    ASSERT_TRUE(manager->TopUp());
    int emitted{0};
    manager->CanProvideAddressesChanged.connect([&] { ++emitted; });

    int64_t index{-1};
    auto reserved{manager->ReserveDestination(OutputType::BECH32, false, index)};
    ASSERT_TRUE(reserved);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(*reserved, RangedAddress(0));
    // Index 0 was the latest one handed out (next_index is 1), so returning it steps the index
    // back to 0, in memory and in the record.
    manager->ReturnDestination(index, false, *reserved);
    EXPECT_EQ(manager->GetWalletDescriptor().next_index, 0);
    EXPECT_EQ(StoredNextIndex(*manager), 0);

    // Two reservations are open at once, and the later one is kept. This prepares the case where
    // an older index comes back after a newer one was used.
    int64_t a{-1}, b{-1};
    ASSERT_TRUE(manager->ReserveDestination(OutputType::BECH32, false, a));
    ASSERT_TRUE(manager->ReserveDestination(OutputType::BECH32, false, b));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    manager->KeepDestination(b, OutputType::BECH32);
    EXPECT_EQ(manager->GetWalletDescriptor().next_index, 2);
    {
        std::unique_ptr<DatabaseBatch> batch{m_storage.Database().MakeBatch()};
        // Again the record is erased so that the write made by the following return can be seen.
        ASSERT_TRUE(batch->Erase(std::make_pair(DBKeys::WALLETDESCRIPTOR, manager->Id())));
    }
    const int before{emitted};
    // An older index stays used, but the record is still written.
    manager->ReturnDestination(a, false, RangedAddress(0));
    // Index 0 is returned while next_index is 2. Stepping back would hand out index 1 a second
    // time, although it was kept, so the index stays at 2.
    EXPECT_EQ(manager->GetWalletDescriptor().next_index, 2);
    EXPECT_EQ(StoredNextIndex(*manager), 2);
    EXPECT_EQ(emitted, before + 1);
}

TEST_F(DescriptorManagerTest, AnAddressWhoseIndexCannotBeStoredIsNotHandedOut)
{
    auto manager{Manager(Ranged())};
    ASSERT_TRUE(manager->TopUp());
    QueryOnly(true);
    // The pool is full at this point (index 0, range to 1000), so the top-up has nothing to write
    // and the write that fails is that of the next index. The address is withheld and the index
    // put back: after a restart the old stored index would otherwise hand the same address out
    // again.
    auto refused{manager->GetNewDestination(OutputType::BECH32)};
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().original, "Error: Unable to write the next address index to the wallet database");
    EXPECT_EQ(manager->GetWalletDescriptor().next_index, 0);
    // A refused reservation must leave the caller's index alone, just as the interface's default
    // does.
    int64_t index{-1};
    EXPECT_FALSE(manager->ReserveDestination(OutputType::BECH32, false, index));
    EXPECT_EQ(index, -1);
    QueryOnly(false);

    auto handed{manager->GetNewDestination(OutputType::BECH32)};
    ASSERT_TRUE(handed);
    // The failed attempts used nothing up, so address 0 is still the first one given.
    EXPECT_EQ(*handed, RangedAddress(0));
    EXPECT_EQ(StoredNextIndex(*manager), 1);
    // Built from the stored index 1, the reloaded manager goes on with address 1 and does not
    // repeat address 0.
    auto reloaded{Reload(manager->Id())};
    ASSERT_TRUE(reloaded);
    auto next{reloaded->GetNewDestination(OutputType::BECH32)};
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, RangedAddress(1));
}

TEST_F(DescriptorManagerTest, LockedWalletDerivesOnlyWhatNeedsNoPrivateKey)
{
    // Called before the managers are made, so that their keys are stored encrypted; otherwise the
    // lock below would hide nothing.
    Encrypt();
    auto hardened{Manager(Hardened())};
    auto unhardened{Manager(Ranged())};
    ASSERT_TRUE(hardened->HasEncryptedKeys());
    m_storage.Lock();

    // This manager has not been topped up and the wallet is locked, so there is no cached position
    // to give and no private key to derive one.
    auto result{hardened->GetNewDestination(OutputType::BECH32)};
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().original, "Error: Keypool ran out, please call keypoolrefill first");
    EXPECT_EQ(hardened->GetWalletDescriptor().next_index, 0);

    // The step after /0 is unhardened, so positions follow from the extended public key and the
    // lock does not matter.
    ASSERT_TRUE(unhardened->TopUp(20));
    EXPECT_EQ(unhardened->ScriptPubKeys().size(), 20u);
    auto handed{unhardened->GetNewDestination(OutputType::BECH32)};
    ASSERT_TRUE(handed);
    EXPECT_EQ(*handed, RangedAddress(0));
}

TEST_F(DescriptorManagerTest, AddressesSeenOnChain)
{
    LogCapture log;
    ASSERT_TRUE(log.started());
    auto manager{Manager(Ranged(), 1000, /*next_index=*/5)};
    ASSERT_TRUE(manager->TopUp());

    const auto used{manager->MarkUnusedAddresses(GetScriptForDestination(RangedAddress(20)))};
    // Indexes 5 to 20 are reported, both ends included: 20 - 5 + 1 = 16. Those before next_index
    // were given out earlier and are not reported again.
    ASSERT_EQ(used.size(), 16u);
    for (size_t i = 0; i < used.size(); ++i) {
        EXPECT_EQ(used[i].dest, RangedAddress(5 + i)) << i;
        // Whether the address is change is not known at this level, so the field is left empty and
        // not set to false.
        EXPECT_FALSE(used[i].internal.has_value());
    }
    EXPECT_EQ(manager->GetWalletDescriptor().next_index, 21);
    EXPECT_EQ(StoredNextIndex(*manager), 21);
    // The window moves with the index: 21 + 1000 = 1021.
    EXPECT_EQ(manager->GetWalletDescriptor().range_end, 1021);
    EXPECT_EQ(log.Count("[w] MarkUnusedAddresses: Detected a used keypool item at index 20, mark all keypool items up to this item as used"), 1u);

    const size_t top_ups{m_storage.TopUps().size()};
    // Index 3 lies before next_index 21, so nothing is marked. The manager still tops up, which
    // the storage sees as one more report, whereas a script that is not its own is ignored.
    EXPECT_TRUE(manager->MarkUnusedAddresses(GetScriptForDestination(RangedAddress(3))).empty());
    EXPECT_EQ(m_storage.TopUps().size(), top_ups + 1);
    EXPECT_TRUE(manager->MarkUnusedAddresses(CScript{} << OP_TRUE).empty());
    EXPECT_EQ(manager->GetWalletDescriptor().next_index, 21);

    Encrypt();
    auto hardened{Manager(Hardened(), 10)};
    // The ten positions are derived while the key is available. After the lock, using the last of
    // them moves the index to 10 and calls for positions the manager cannot derive.
    ASSERT_TRUE(hardened->TopUp());
    m_storage.Lock();
    // ScriptPubKeys(9) gives the scripts from index 9 on, which is exactly one for a range of ten
    // positions.
    const CScript last{*hardened->ScriptPubKeys(9).begin()};
    // All ten addresses are reported although the top-up fails: the failure is logged and does not
    // undo what was marked.
    EXPECT_EQ(hardened->MarkUnusedAddresses(last).size(), 10u);
    EXPECT_EQ(log.Count("[w] MarkUnusedAddresses: Topping up keypool failed (locked wallet)"), 1u);
}

TEST_F(DescriptorManagerTest, AddressesPassedOverAreTheFirstScriptsTheirPositionsDerive)
{
    // A single-type range lists its held scripts at the first pass; a range of several scripts a
    // position keeps deriving what its top-ups did not list. Reloaded, neither saw the top-ups.
    for (const std::string& text : {Ranged(), "combo(" + Xprv() + "/0/*)"}) {
        auto topped_up{Manager(text, 30)};
        ASSERT_TRUE(topped_up->TopUp());
        auto reloaded{Reload(topped_up->Id())};
        ASSERT_TRUE(reloaded);
        // The reloaded manager was built before the first one marked anything, so both start from
        // index 0 with a range of 30.
        for (DescriptorScriptPubKeyMan* manager : {topped_up.get(), reloaded.get()}) {
            SCOPED_TRACE(text.substr(0, 5) + (manager == reloaded.get() ? " reloaded" : ""));
            const WalletDescriptor wd{manager->GetWalletDescriptor()};
            // Derives a position without private keys, which works because both ranges are
            // unhardened, and returns its first script. For combo that is the first of the several
            // scripts a position has.
            const auto first_at{[&](int32_t pos) {
                std::vector<CScript> scripts;
                FlatSigningProvider out;
                EXPECT_TRUE(wd.descriptor->Expand(pos, FlatSigningProvider{}, scripts, out));
                return scripts.empty() ? CScript{} : scripts.front();
            }};
            WalletBatch batch{m_storage.Database()};
            int32_t next{0};
            // The second jump crosses positions the first one's top-up added.
            for (const int32_t pos : {7, 35}) {
                const std::vector<UsedDestination> used{manager->MarkUnusedAddressesDeferred(batch, first_at(pos))};
                ASSERT_EQ(used.size(), static_cast<size_t>(pos - next + 1));
                for (int32_t i = next; i <= pos; ++i) {
                    // A combo position's first script pays the bare key: no address, but a destination still.
                    CTxDestination expected{CNoDestination{}};
                    ExtractDestination(first_at(i), expected);
                    EXPECT_FALSE(std::holds_alternative<CNoDestination>(expected));
                    EXPECT_EQ(used[static_cast<size_t>(i - next)].dest, expected) << i;
                }
                next = pos + 1;
            }
            EXPECT_EQ(manager->GetWalletDescriptor().next_index, 36);
        }
    }
}

TEST_F(DescriptorManagerTest, DeferredRecordsAreWrittenWhenAskedAndALoadDerivesAStoredBlockLeftBehind)
{
    auto manager{Manager(Ranged(), 10)};
    ASSERT_TRUE(manager->TopUp());
    const auto blocks_before{StoredBlocks(m_storage.Database(), manager->Id())};
    WalletBatch batch{m_storage.Database()};
    // Position 4 marks five addresses and moves the range end to 5 + 10 = 15 in memory. The record
    // still says 0, because the deferred form leaves writing to WriteDeferredRecords.
    EXPECT_EQ(manager->MarkUnusedAddressesDeferred(batch, GetScriptForDestination(RangedAddress(4))).size(), 5u);
    EXPECT_EQ(manager->GetWalletDescriptor().range_end, 15);
    EXPECT_EQ(StoredNextIndex(*manager), 0);

    // The descriptor alone: the stored block stays as it was, and a load derives the positions it lacks.
    ASSERT_TRUE(manager->WriteDeferredRecords(batch, /*stored_keys=*/false));
    // The descriptor now claims 15 positions while the stored block still covers 10. A load must
    // fill that gap by deriving, which the reloaded manager proves with index 14, the last one.
    EXPECT_EQ(StoredNextIndex(*manager), 5);
    EXPECT_EQ(StoredDescriptor(m_storage.Database(), manager->Id())->range_end, 15);
    EXPECT_EQ(StoredBlocks(m_storage.Database(), manager->Id()), blocks_before);
    auto reloaded{Reload(manager->Id())};
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(Ordered(reloaded->ScriptPubKeys()) == Ordered(manager->ScriptPubKeys()));
    EXPECT_TRUE(reloaded->IsMine(GetScriptForDestination(RangedAddress(14))));

    ASSERT_TRUE(manager->WriteDeferredRecords(batch, /*stored_keys=*/true));
    EXPECT_NE(StoredBlocks(m_storage.Database(), manager->Id()), blocks_before);
    reloaded = Reload(manager->Id());
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(Ordered(reloaded->ScriptPubKeys()) == Ordered(manager->ScriptPubKeys()));

    // Nothing left to write: no record is written again.
    ASSERT_TRUE(batch.EraseDescriptorRecords(manager->Id()));
    ASSERT_TRUE(manager->WriteDeferredRecords(batch, /*stored_keys=*/true));
    EXPECT_FALSE(StoredDescriptor(m_storage.Database(), manager->Id()));
    EXPECT_TRUE(StoredBlocks(m_storage.Database(), manager->Id()).empty());
}

TEST_F(DescriptorManagerTest, LoadingACache)
{
    // Hardened on purpose: the loaded manager gets no private key, so its 20 scripts can come from
    // nowhere but the cache.
    auto source{Manager(Hardened(), 20)};
    ASSERT_TRUE(source->TopUp());
    const WalletDescriptor descriptor{source->GetWalletDescriptor()};
    const size_t records_before{RecordCount(m_storage.Database())};

    DescriptorScriptPubKeyMan loaded{m_storage, descriptor, 1000};
    loaded.LoadCache(descriptor.cache);
    EXPECT_TRUE(Ordered(loaded.ScriptPubKeys()) == Ordered(source->ScriptPubKeys()));
    EXPECT_EQ(loaded.MaxCachedIndex(), 19);
    EXPECT_FALSE(loaded.HasPrivateKeys());
    // A load reports its scripts to the storage the way a top-up does, so the wallet learns them
    // on both paths, but it writes no record.
    EXPECT_EQ(m_storage.TopUps().back().manager, &loaded);
    EXPECT_EQ(m_storage.TopUps().back().scripts.size(), 20u);
    EXPECT_EQ(RecordCount(m_storage.Database()), records_before);

    WalletDescriptor longer{descriptor};
    // Claims position 20, for which the cache has no key. The load goes on without it and names it
    // in a warning, since failing would make the other 20 positions unusable too.
    longer.range_end = 21;
    DescriptorScriptPubKeyMan short_cache{m_storage, longer, 1000};
    // A position whose key the cache lacks is left out, with a warning, when nothing can derive it.
    EXPECT_TRUE(short_cache.LoadCache(longer.cache));
    EXPECT_EQ(short_cache.ScriptPubKeys().size(), source->ScriptPubKeys().size());
    const std::vector<bilingual_str> warnings{short_cache.TakeLoadWarnings(/*name_missing_private_key=*/false)};
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].original.find("at positions 20 did not match what they were derived from and the wallet holds nothing"), std::string::npos);

    // Without a wildcard every index gives the same script.
    FlatSigningProvider keys;
    WalletDescriptor twice{Parse("wpkh(" + EncodeSecret(FixedKey(7)) + ")", keys)};
    // Forces two positions onto a descriptor that has one script. Indexes 0 and 1 then give the
    // same script, and a script with two indexes is an error, not something to merge.
    twice.range_end = 2;
    DescriptorScriptPubKeyMan duplicated{m_storage, twice, 1000};
    EXPECT_EQ(ErrorText([&] { duplicated.LoadCache(twice.cache); }), "Error: Already loaded script at index 1 as being at index 0");
}

TEST_F(DescriptorManagerTest, UpgradingAnOldCache)
{
    // The path goes on unhardened after 0h, so the last hardened key and the parent of the
    // positions are two different keys. Leaving out the former makes a cache that is incomplete
    // but still derives the scripts.
    const std::string text{"wpkh(" + Xprv() + "/84h/1h/0h/0/*)"};
    auto current{Manager(text, 5)};
    ASSERT_TRUE(current->TopUp());
    // The complete cache of a current manager is the yardstick: the upgrade must bring back
    // exactly the last hardened keys found in it.
    const DescriptorCache full{current->GetWalletDescriptor().cache};
    ASSERT_FALSE(full.GetCachedLastHardenedExtPubKeys().empty());

    // What a wallet written before the last hardened keys were kept holds.
    DescriptorCache old_cache;
    for (const auto& [pos, xpub] : full.GetCachedParentExtPubKeys()) old_cache.CacheParentExtPubKey(pos, xpub);
    for (const auto& [pos, derived] : full.GetCachedDerivedExtPubKeys()) {
        for (const auto& [index, xpub] : derived) old_cache.CacheDerivedExtPubKey(pos, index, xpub);
    }
    FlatSigningProvider keys;
    WalletDescriptor old_descriptor{Parse(text, keys)};
    old_descriptor.cache = old_cache;

    // setup changes the storage between loading the keys and upgrading, and upgrades says whether
    // records and cache are expected to gain the last hardened keys.
    struct Case {
        std::string name;
        std::function<void(TestWalletStorage&)> setup;
        DescriptorCache cache;
        bool upgrades;
    };
    // One case that upgrades and three that must not: the private keys are out of reach, the flag
    // says that the upgrade was done, or the cache already has the keys.
    const std::vector<Case> cases{
        {"upgrades", [](TestWalletStorage&) {}, old_cache, true},
        {"locked", [&](TestWalletStorage& storage) {
             storage.SetMasterKeys({{1, CMasterKey{}}});
             storage.SetEncryptionKey(m_master_key);
             storage.Lock();
         }, old_cache, false},
        {"flag set", [](TestWalletStorage& storage) { storage.SetFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED); }, old_cache, false},
        {"already cached", [](TestWalletStorage&) {}, full, false},
    };
    for (const Case& c : cases) {
        // Each case has a storage of its own, so records, flags and the lock of one cannot affect
        // the count in the next.
        TestWalletStorage storage{"w", WALLET_FLAG_DESCRIPTORS};
        WalletDescriptor descriptor{old_descriptor};
        descriptor.cache = c.cache;
        DescriptorScriptPubKeyMan manager{storage, descriptor, 5};
        for (const auto& [id, key] : keys.keys) manager.LoadPlainKey(id, key);
        // Has to follow the loading of the keys: in the locked case they are put in as plain keys
        // first and become unreadable afterwards.
        c.setup(storage);
        manager.UpgradeDescriptorCache();
        // The last case expects no records even though its cache holds the keys, which shows that
        // nothing was written and not merely that the result is the same.
        EXPECT_EQ(KindCount(storage.Database(), DBKeys::WALLETDESCRIPTORLHCACHE), c.upgrades ? full.GetCachedLastHardenedExtPubKeys().size() : 0u) << c.name;
        EXPECT_EQ(manager.GetWalletDescriptor().cache.GetCachedLastHardenedExtPubKeys(), c.upgrades ? full.GetCachedLastHardenedExtPubKeys() : c.cache.GetCachedLastHardenedExtPubKeys()) << c.name;
        // The loader's view of the upgraded records derives the same scripts as before.
        if (c.upgrades) {
            EXPECT_EQ(StoredCache(storage.Database(), manager.Id()).GetCachedLastHardenedExtPubKeys(), full.GetCachedLastHardenedExtPubKeys());
        }
    }
}

TEST_F(DescriptorManagerTest, AddingKeys)
{
    auto manager{Manager(Ranged())};
    ASSERT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORKEY), 1u);
    {
        // AddDescriptorKeyWithDB and GetKey are called here with the manager's mutex held by the
        // caller.
        std::lock_guard lock{manager->m_desc_mutex};
        WalletBatch batch{m_storage.Database()};
        // Adding a key that is already there counts as success and makes no second record.
        EXPECT_TRUE(manager->AddDescriptorKeyWithDB(batch, m_master.key, m_master.key.GetPubKey()));
        EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORKEY), 1u);

        QueryOnly(true);
        const CKey refused{FixedKey(3)};
        // A key whose record cannot be written must not stay in memory either: addresses given out
        // for it would lose their key at the next load.
        EXPECT_FALSE(manager->AddDescriptorKeyWithDB(batch, refused, refused.GetPubKey()));
        EXPECT_FALSE(manager->HasPrivateKeyFor(refused.GetPubKey().GetID()));
        EXPECT_FALSE(manager->GetKey(refused.GetPubKey().GetID()));
        EXPECT_EQ(ErrorText([&] { manager->AddDescriptorKey(refused, refused.GetPubKey()); }), "AddDescriptorKey: writing descriptor private key failed");
        EXPECT_EQ(ErrorText([&] { manager->WriteDescriptor(); }), "WriteDescriptor: writing descriptor failed");
        QueryOnly(false);
    }

    Encrypt();
    FlatSigningProvider keys;
    DescriptorScriptPubKeyMan encrypted{m_storage, Parse(Hardened(), keys), 1000};
    const CKey key{FixedKey(4)};
    {
        std::lock_guard lock{encrypted.m_desc_mutex};
        WalletBatch batch{m_storage.Database()};
        m_storage.Lock();
        // With the wallet locked there is no key to encrypt with. The addition is refused, and the
        // key is not stored in plain form instead.
        EXPECT_FALSE(encrypted.AddDescriptorKeyWithDB(batch, key, key.GetPubKey()));
        EXPECT_FALSE(encrypted.HasPrivateKeyFor(key.GetPubKey().GetID()));
        m_storage.Unlock();
        EXPECT_TRUE(encrypted.AddDescriptorKeyWithDB(batch, key, key.GetPubKey()));
        EXPECT_TRUE(encrypted.HasEncryptedKeys());
        EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORCKEY), 1u);
        // The one plain record is still that of the first manager; the encrypted manager has added
        // none, so its private key did not reach the file unencrypted.
        EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORKEY), 1u);
        const auto read{encrypted.GetKey(key.GetPubKey().GetID())};
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, key);

        QueryOnly(true);
        const CKey refused{FixedKey(5)};
        EXPECT_FALSE(encrypted.AddDescriptorKeyWithDB(batch, refused, refused.GetPubKey()));
        EXPECT_FALSE(encrypted.HasPrivateKeyFor(refused.GetPubKey().GetID()));
        QueryOnly(false);
    }

    DescriptorScriptPubKeyMan loading{m_storage, 1000};
    EXPECT_TRUE(loading.LoadPlainKey(key.GetPubKey().GetID(), key));
    // A manager that holds plain keys refuses an encrypted one, so the two forms are not mixed
    // within one manager.
    EXPECT_FALSE(loading.LoadEncryptedKey(key.GetPubKey().GetID(), key.GetPubKey(), {1, 2, 3}));
    EXPECT_FALSE(loading.HasEncryptedKeys());
}

// Works with a two-of-three multisig, because it puts three unrelated private keys into one
// manager. That is what it takes to have some keys decrypt and others not.
class DescriptorKeysTest : public DescriptorManagerTest
{
protected:
    const std::vector<CKey> m_keys{FixedKey(11), FixedKey(12), FixedKey(13)};

    std::string Multi() const
    {
        return "wsh(multi(2," + EncodeSecret(m_keys[0]) + "," + EncodeSecret(m_keys[1]) + "," + EncodeSecret(m_keys[2]) + "))";
    }

    // Encrypts as a stored key is encrypted: the hash of the public key goes in as the
    // initialisation vector, so the result can be decrypted only together with the same public
    // key. Another master_key gives a record that looks right and does not decrypt.
    std::vector<unsigned char> Crypted(const CKey& key, const CKeyingMaterial& master_key) const
    {
        const auto* bytes{reinterpret_cast<const unsigned char*>(key.begin())};
        std::vector<unsigned char> secret;
        EXPECT_TRUE(EncryptSecret(master_key, CKeyingMaterial{bytes, bytes + key.size()}, key.GetPubKey().GetHash(), secret));
        return secret;
    }

    /** The keys in key-id order. */
    std::vector<CKey> ById() const
    {
        std::vector<CKey> keys{m_keys};
        // The check of a master key goes through the keys by id. Sorting the same way lets a test
        // decide which key is met first.
        std::sort(keys.begin(), keys.end(), [](const CKey& a, const CKey& b) { return a.GetPubKey().GetID() < b.GetPubKey().GetID(); });
        return keys;
    }
};

TEST_F(DescriptorKeysTest, EncryptingAllKeys)
{
    DescriptorScriptPubKeyMan none{m_storage, 1000};
    {
        WalletBatch batch{m_storage.Database()};
        // With no keys there is nothing to convert, and that is a success; otherwise one empty
        // manager would stop the encryption of a whole wallet.
        EXPECT_TRUE(none.EncryptAllKeys(m_master_key, batch));
    }

    auto manager{Manager(Multi())};
    ASSERT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORKEY), 3u);
    WalletBatch batch{m_storage.Database()};
    ASSERT_TRUE(manager->EncryptAllKeys(m_master_key, batch));
    // The records are exchanged, not added to: three encrypted ones appear and the plain ones are
    // gone.
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORCKEY), 3u);
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORKEY), 0u);
    EXPECT_TRUE(manager->HasEncryptedKeys());
    // The manager's keys were converted above; only now does the storage hold the key that reads
    // them.
    Encrypt();
    {
        std::lock_guard lock{manager->m_desc_mutex};
        EXPECT_EQ(manager->GetKeys().size(), 3u);
        m_storage.Lock();
        // Locked: the plain map is what is read, and it is empty now.
        EXPECT_TRUE(manager->GetKeys().empty());
    }
    // Encrypting twice is refused, as there are no plain keys left to start from.
    EXPECT_FALSE(manager->EncryptAllKeys(m_master_key, batch));
}

TEST_F(DescriptorKeysTest, ARefusedEncryptedWriteFailsTheEncryption)
{
    auto manager{Manager(Multi())};
    // The trigger refuses inserts into the table named main, while deletions would still work, so
    // the first encrypted record fails. As a TEMP trigger it lives in this connection and not in
    // the wallet file.
    ASSERT_EQ(SQLiteTestAccess::Exec(m_storage.SQLite(), "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    {
        WalletBatch batch{m_storage.Database()};
        // The transaction belongs to the caller: EncryptAllKeys reports the failure, and the abort
        // returns the file to its three plain records.
        ASSERT_TRUE(batch.TxnBegin());
        EXPECT_FALSE(manager->EncryptAllKeys(m_master_key, batch));
        ASSERT_TRUE(batch.TxnAbort());
    }
    ASSERT_EQ(SQLiteTestAccess::Exec(m_storage.SQLite(), "DROP TRIGGER temp.refuse"), SQLITE_OK);
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORKEY), 3u);
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORCKEY), 0u);
    // The manager must not have switched to encrypted keys in memory, or it would disagree with
    // the file after the abort.
    std::lock_guard lock{manager->m_desc_mutex};
    for (const CKey& key : m_keys) EXPECT_TRUE(manager->GetKey(key.GetPubKey().GetID())) << "plain keys stay readable";
}

TEST_F(DescriptorKeysTest, CheckingAMasterKey)
{
    DescriptorScriptPubKeyMan none{m_storage, 1000};
    // No keys means none that could fail, so any master key passes and the manager counts as
    // verified.
    EXPECT_TRUE(none.CheckDecryptionKey(m_master_key));
    EXPECT_TRUE(none.KeysVerified());

    auto plain{Manager(Multi())};
    // Plain keys are no proof of a master key: with nothing encrypted to try it on, the answer is
    // no.
    EXPECT_FALSE(plain->CheckDecryptionKey(m_master_key));

    const CKeyingMaterial other_key(32, 0x33);
    const std::vector<CKey> ordered{ById()};
    const auto load = [&](DescriptorScriptPubKeyMan& manager, const CKey& key, const CKeyingMaterial& master_key) {
        manager.LoadEncryptedKey(key.GetPubKey().GetID(), key.GetPubKey(), Crypted(key, master_key));
    };

    LogCapture log;
    // The first key in id order decrypts and the second does not. A wrong password would fail on
    // all of them, so a mixture is reported as corruption with an exception and a log line.
    DescriptorScriptPubKeyMan good_then_bad{m_storage, 1000};
    load(good_then_bad, ordered[0], m_master_key);
    load(good_then_bad, ordered[1], other_key);
    EXPECT_EQ(ErrorText([&] { good_then_bad.CheckDecryptionKey(m_master_key); }),
              "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    EXPECT_EQ(log.Count("The wallet is probably corrupted: Some keys decrypt but not all."), 1u);
    EXPECT_FALSE(good_then_bad.KeysVerified());

    // The same mixture the other way round: the first key fails, and the answer is a plain no, as
    // for a wrong password, without an exception.
    DescriptorScriptPubKeyMan bad_first{m_storage, 1000};
    load(bad_first, ordered[0], other_key);
    load(bad_first, ordered[1], m_master_key);
    EXPECT_FALSE(bad_first.CheckDecryptionKey(m_master_key));

    DescriptorScriptPubKeyMan verified{m_storage, 1000};
    load(verified, ordered[0], m_master_key);
    load(verified, ordered[1], m_master_key);
    ASSERT_TRUE(verified.CheckDecryptionKey(m_master_key));
    ASSERT_TRUE(verified.KeysVerified());
    // Once verified, only the first key in id order is tried.
    load(verified, ordered[1], other_key);
    EXPECT_TRUE(verified.CheckDecryptionKey(m_master_key));
    // ordered[0] is still encrypted with m_master_key, so a wrong key is refused after the
    // verification too.
    EXPECT_FALSE(verified.CheckDecryptionKey(other_key));
}

TEST_F(DescriptorKeysTest, ReadingKeys)
{
    auto plain{Manager(Multi())};
    {
        std::lock_guard lock{plain->m_desc_mutex};
        const auto read{plain->GetKey(m_keys[1].GetPubKey().GetID())};
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, m_keys[1]);
        EXPECT_FALSE(plain->GetKey(FixedKey(99).GetPubKey().GetID()));
    }

    Encrypt();
    DescriptorScriptPubKeyMan encrypted{m_storage, 1000};
    encrypted.LoadEncryptedKey(m_keys[0].GetPubKey().GetID(), m_keys[0].GetPubKey(), Crypted(m_keys[0], m_master_key));
    // Encrypted with a key the storage does not have. GetKey then returns nothing, and GetKeys
    // leaves this key out and still returns the readable one.
    encrypted.LoadEncryptedKey(m_keys[1].GetPubKey().GetID(), m_keys[1].GetPubKey(), Crypted(m_keys[1], CKeyingMaterial(32, 0x33)));
    std::lock_guard lock{encrypted.m_desc_mutex};
    const auto read{encrypted.GetKey(m_keys[0].GetPubKey().GetID())};
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, m_keys[0]);
    EXPECT_FALSE(encrypted.GetKey(m_keys[1].GetPubKey().GetID()));
    const auto all{encrypted.GetKeys()};
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.begin()->first, m_keys[0].GetPubKey().GetID());
    EXPECT_EQ(all.begin()->second, m_keys[0]);
    // After the lock even the key that was just read is out of reach, so no decrypted copy is
    // handed out.
    m_storage.Lock();
    EXPECT_FALSE(encrypted.GetKey(m_keys[0].GetPubKey().GetID()));
}

TEST_F(DescriptorManagerTest, UpdatingTheDescriptor)
{
    auto manager{Manager(Ranged())};
    ASSERT_TRUE(manager->TopUp());
    std::vector<std::pair<const ScriptPubKeyMan*, int64_t>> times;
    manager->CreationTimeChanged.connect([&](const ScriptPubKeyMan* m, int64_t t) { times.emplace_back(m, t); });
    const size_t records{RecordCount(m_storage.Database())};

    WalletDescriptor narrower{manager->GetWalletDescriptor()};
    // The manager's range is 0 to 1000 with the end excluded, so an end of 999 would drop a
    // position. The message gives the same range with its end included, as [0,999].
    narrower.range_end = 999;
    auto refused{manager->UpdateDescriptor(narrower)};
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().original, "new range must include current range = [0,999]");
    EXPECT_EQ(refused.error().translated, "new range must include current range = [0,999]");

    FlatSigningProvider keys;
    WalletDescriptor other{Parse(Hardened(), keys)};
    // Wide enough to pass the range rule, so the refusal that follows can only come from the
    // different descriptor.
    other.range_end = 5000;
    auto mismatch{manager->UpdateDescriptor(other)};
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().original, "can only update matching descriptor");
    EXPECT_EQ(manager->MaxCachedIndex(), 999);
    EXPECT_TRUE(times.empty());

    WalletDescriptor wider{manager->GetWalletDescriptor()};
    wider.range_end = 2000;
    wider.creation_time = 1600000000;
    // The update replaces the descriptor and forgets the scripts, so the manager recognises
    // nothing until the next top-up or load. The private keys stay, and listeners learn the
    // earlier creation time once.
    ASSERT_TRUE(manager->UpdateDescriptor(wider));
    EXPECT_EQ(manager->MaxCachedIndex(), -1);
    EXPECT_TRUE(manager->ScriptPubKeys().empty());
    EXPECT_EQ(manager->CreationTime(), 1600000000);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0].first, manager.get());
    EXPECT_EQ(times[0].second, 1600000000);
    EXPECT_TRUE(manager->HasPrivateKeys());
    // The number of records is the same as before the update; the new positions appear with a
    // later top-up.
    EXPECT_EQ(RecordCount(m_storage.Database()), records);

    std::string with_keys, without_keys;
    ASSERT_TRUE(manager->GetDescriptorString(with_keys, true));
    ASSERT_TRUE(manager->GetDescriptorString(without_keys, false));
    // The private form contains the extended private key, and the public form contains the
    // extended public key instead.
    EXPECT_NE(with_keys.find(Xprv()), std::string::npos);
    EXPECT_EQ(without_keys.find(Xprv()), std::string::npos);
    EXPECT_NE(without_keys.find(EncodeExtPubKey(m_master.Neuter())), std::string::npos);
}

TEST_F(DescriptorManagerTest, KeptSpendFactsLastUntilTheDescriptorChanges)
{
    // Covers indexes 0 to 4, so index 7 is a script that the manager will have but does not have
    // yet.
    auto manager{Manager(Ranged(), 5)};
    ASSERT_TRUE(manager->TopUp());
    const CScript served{GetScriptForDestination(RangedAddress(0))};
    const CScript later{GetScriptForDestination(RangedAddress(7))};
    const CScript foreign{CScript() << OP_TRUE};
    const ScriptSpendFacts facts{68, OutputType::BECH32, false};

    EXPECT_EQ(manager->KeptSpendFacts(served, true), std::nullopt);
    // Of the three, only the first is kept. Facts for a script the manager does not hold are
    // dropped, whether it is foreign or merely not derived yet, and the second argument is part of
    // the lookup.
    manager->KeepSpendFacts(served, true, facts);
    manager->KeepSpendFacts(later, true, facts);
    manager->KeepSpendFacts(foreign, true, facts);
    EXPECT_EQ(manager->KeptSpendFacts(served, true), facts);
    EXPECT_EQ(manager->KeptSpendFacts(served, false), std::nullopt);
    EXPECT_EQ(manager->KeptSpendFacts(later, true), std::nullopt);
    EXPECT_EQ(manager->KeptSpendFacts(foreign, true), std::nullopt);
    EXPECT_EQ(manager->KeptSpendFactsCount(), 1u);

    // Extends the range to 10 and so takes in index 7. Facts kept earlier survive, since a top-up
    // adds scripts and does not change what is known about the old ones.
    ASSERT_TRUE(manager->TopUp(10));
    EXPECT_EQ(manager->KeptSpendFacts(served, true), facts);
    manager->KeepSpendFacts(later, false, facts);
    EXPECT_EQ(manager->KeptSpendFacts(later, false), facts);

    WalletDescriptor wider{manager->GetWalletDescriptor()};
    wider.range_end = 20;
    ASSERT_TRUE(manager->UpdateDescriptor(wider));
    // The update empties the kept facts, and the top-up after it brings the script back without
    // them: they have to be worked out anew.
    EXPECT_EQ(manager->KeptSpendFactsCount(), 0u);
    ASSERT_TRUE(manager->TopUp());
    EXPECT_EQ(manager->KeptSpendFacts(served, true), std::nullopt);
}

TEST_F(DescriptorManagerTest, SettingUpFromTheMasterKey)
{
    // The blank flag is set so that its removal can be seen, both in the storage and in the stored
    // flags record.
    m_storage.SetFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
    DescriptorScriptPubKeyMan manager{m_storage, 1000};
    {
        WalletBatch batch{m_storage.Database()};
        ASSERT_TRUE(manager.SetupDescriptorGeneration(batch, m_master, OutputType::BECH32, false));
    }
    // Built from the public master key. Text and id must agree with a manager that was given the
    // private one, so the private key takes no part in identifying a descriptor.
    const WalletDescriptor expected{GenerateWalletDescriptor(m_master.Neuter(), OutputType::BECH32, false)};
    EXPECT_EQ(manager.GetWalletDescriptor().descriptor->ToString(), expected.descriptor->ToString());
    EXPECT_EQ(manager.Id(), expected.id);
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORKEY), 1u);
    const auto stored{StoredDescriptor(m_storage.Database(), manager.Id())};
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->range_end, 1000);
    EXPECT_EQ(manager.ScriptPubKeys().size(), 1000u);
    EXPECT_FALSE(m_storage.IsWalletFlagSet(WALLET_FLAG_BLANK));
    {
        std::unique_ptr<DatabaseBatch> batch{m_storage.Database().MakeBatch()};
        uint64_t flags{0};
        ASSERT_TRUE(batch->Read(DBKeys::FLAGS, flags));
        EXPECT_EQ(flags, WALLET_FLAG_DESCRIPTORS);
    }

    const size_t records{RecordCount(m_storage.Database())};
    {
        WalletBatch batch{m_storage.Database()};
        // The manager already has a descriptor, and setting up a second one would replace it. The
        // call is refused before anything is written.
        EXPECT_FALSE(manager.SetupDescriptorGeneration(batch, m_master, OutputType::BECH32M, false));
    }
    EXPECT_EQ(RecordCount(m_storage.Database()), records);

    m_storage.SetFlags(0);
    DescriptorScriptPubKeyMan legacy{m_storage, 1000};
    WalletBatch batch{m_storage.Database()};
    // Without the descriptors flag the call is a programming error and ends in a failed check, not
    // in a false that a caller could overlook.
    EXPECT_THROW(legacy.SetupDescriptorGeneration(batch, m_master, OutputType::BECH32, false), NonFatalCheckError);
}

TEST_F(DescriptorManagerTest, StorageFailuresOfTheTopUp)
{
    auto manager{Manager(Ranged(), 10)};
    // The derivation and the writes succeed and only the commit is refused, which is the last
    // point at which a top-up can fail.
    SQLiteTestAccess::SetExecHandlerFactory(m_storage.SQLite(), [] { return std::make_unique<FailingExecHandler>(std::set<std::string>{"COMMIT TRANSACTION"}); });
    EXPECT_EQ(ErrorText([&] { manager->TopUp(); }), "Error during descriptors keypool top up. Cannot commit changes for wallet [w]");
    // The handler factory must be reset, or later commits on this database would fail as well.
    SQLiteTestAccess::SetExecHandlerFactory(m_storage.SQLite(), nullptr);

    // Made before writes are refused, because the manager has to store its private key first.
    auto fresh{Manager(Hardened(), 10)};
    QueryOnly(true);
    WalletBatch batch{m_storage.Database()};
    EXPECT_EQ(ErrorText([&] { fresh->TopUpWithDB(batch); }), "TopUpWithDB: writing cache items failed");
    QueryOnly(false);
}


// Run only as a child: a committed top-up to 10 of a hardened descriptor, then one to 5000 that either stops for the
// parent's SIGKILL inside its transaction (before the commit) or commits and then waits for it.
TEST_F(DescriptorManagerTest, ChildTopsUpUntilKilled)
{
    // In a normal run there is no such directory and the test skips itself; otherwise it would
    // wait for ever at its end.
    const std::optional<fs::path> dir{ChildDirectory()};
    if (!dir) GTEST_SKIP() << "child-only test";
    const bool inside{std::getenv("ZELTAR_TEST_KILL_INSIDE") != nullptr};
    auto manager{Manager(Hardened(), 10)};
    if (!manager->TopUp()) return ReportToParent("first top-up failed");
    ReportToParent("dir " + m_storage.Directory().native());
    if (inside) {
        // Connected after the first top-up, which must commit undisturbed. The slot runs
        // synchronously inside the second top-up, before its commit, so staying in it keeps the
        // transaction open until the kill.
        manager->CanProvideAddressesChanged.connect([] {
            ReportToParent("pending");
            while (true) ::pause();
        });
    }
    if (!manager->TopUp(5000)) return ReportToParent("top-up failed");
    ReportToParent("committed");
    while (true) ::pause();
}

TEST_F(DescriptorManagerTest, AKilledTopUpLeavesAllOrNothing)
{
    for (const bool inside : {true, false}) {
        SCOPED_TRACE(inside ? "killed inside the transaction" : "killed after the commit");
        TempDir child_dir;
        // The child inherits the environment as it is when it starts, so the variable is set
        // before the ChildProcess is made and removed directly after.
        if (inside) ::setenv("ZELTAR_TEST_KILL_INSIDE", "1", 1);
        // Lives outside the block below: the path is learnt from the child and still needed when
        // the child is gone.
        fs::path wallet_dir;
        {
            ChildProcess child{"DescriptorManagerTest.ChildTopsUpUntilKilled", child_dir.path()};
            ::unsetenv("ZELTAR_TEST_KILL_INSIDE");
            const std::optional<std::string> dir_line{child.ReadLine()};
            ASSERT_TRUE(dir_line && dir_line->starts_with("dir ")) << dir_line.value_or("(no line)");
            wallet_dir = fs::path{std::filesystem::path{dir_line->substr(4)}};
            // The line tells that the child has reached the point to be tested; killing it earlier
            // would prove nothing.
            ASSERT_EQ(child.ReadLine(), inside ? "pending" : "committed");
            child.Kill();
            const int status{child.Wait()};
            // Makes sure the child died by the signal. A child that ended by itself would have
            // closed its database in order.
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
        {
            DatabaseOptions options;
            // Without this a missing wallet could be created afresh and the test would go on with
            // an empty one.
            options.require_existing = true;
            DatabaseStatus status;
            bilingual_str error;
            std::unique_ptr<WalletDatabase> database{MakeDatabase(wallet_dir / "wallet", options, status, error)};
            ASSERT_TRUE(database) << error.original;
            FlatSigningProvider keys;
            // The parent works the id out from the same fixed seed, so the child does not need to
            // report it.
            const uint256 id{Parse(Hardened(), keys).id};
            const auto stored{StoredDescriptor(*database, id)};
            ASSERT_TRUE(stored);
            // Killed before the commit, the file must still show the first top-up with 10
            // positions; killed after it, all 5000. Any number between would be a torn top-up.
            const int32_t expected_end{inside ? 10 : 5000};
            EXPECT_EQ(stored->range_end, expected_end);
            // Has no private keys, so with hardened positions each script must come from a cache
            // record of the killed child.
            DescriptorScriptPubKeyMan rebuilt{m_storage, *stored, 1000};
            ASSERT_NO_THROW(rebuilt.LoadCache(StoredCache(*database, id)));
            EXPECT_EQ(rebuilt.MaxCachedIndex(), expected_end - 1);
            EXPECT_EQ(rebuilt.ScriptPubKeys().size(), static_cast<size_t>(expected_end));
            // Each hardened index has its own cache entry: none beyond the stored range was kept.
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            EXPECT_EQ(stored->descriptor->ExpandFromCache(expected_end, StoredCache(*database, id), scripts, out), false);
        }
        // The child's directory is not owned by an object here, so it is removed by hand; a
        // failure to do so does not fail the test.
        std::error_code ignored;
        fs::remove_all(wallet_dir, ignored);
    }
}

} // namespace
} // namespace wallet

namespace wallet {
namespace {

TEST_F(DescriptorManagerTest, PositionScriptsAreStoredInBlocksReadBackAndWrittenOnceForAnOlderFile)
{
    auto source{Manager(Ranged(), 10)};
    ASSERT_TRUE(source->TopUp());
    // The parent alone among the extended keys; the positions' scripts in one block.
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORCACHE), 1u);
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORSCRIPTS), 1u);
    const auto reloaded{Reload(source->Id())};
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(Ordered(reloaded->ScriptPubKeys()) == Ordered(source->ScriptPubKeys()));

    // A file of an earlier build: the parent and each position's extended key, no blocks. The load
    // derives from the parent, writes the block once and drops the positions' keys.
    TestWalletStorage older{"older", WALLET_FLAG_DESCRIPTORS};
    const WalletDescriptor descriptor{source->GetWalletDescriptor()};
    // The stored cache has the parent but no keys of single positions, which is what makes the
    // expansion below produce them.
    const DescriptorCache parent_only{StoredCache(m_storage.Database(), source->Id())};
    {
        WalletBatch batch{older.Database()};
        ASSERT_TRUE(batch.WriteDescriptorCacheRecords(descriptor.id, parent_only));
        FlatSigningProvider out;
        std::vector<CScript> scripts;
        for (int32_t pos = 0; pos < 10; ++pos) {
            DescriptorCache derived;
            // Each expansion puts the key of its position into derived, which is then written as
            // an older file would hold it. Ten of them and the parent make the 11 records counted
            // below.
            ASSERT_TRUE(descriptor.descriptor->ExpandFromCache(pos, parent_only, scripts, out, derived));
            ASSERT_TRUE(batch.WriteDescriptorCacheRecords(descriptor.id, derived));
        }
    }
    ASSERT_EQ(KindCount(older.Database(), DBKeys::WALLETDESCRIPTORCACHE), 11u);
    DescriptorScriptPubKeyMan first{older, descriptor, 1000};
    // No blocks are passed and the position records are to be dropped, yet the load itself works
    // in memory: the file changes with StoreDerivedKeys.
    first.BeginLoadCache(StoredCache(older.Database(), descriptor.id), {}, /*drop_position_records=*/true, nullptr, nullptr);
    ASSERT_TRUE(first.FinishLoadCache(nullptr));
    EXPECT_TRUE(Ordered(first.ScriptPubKeys()) == Ordered(source->ScriptPubKeys()));
    EXPECT_TRUE(first.TakeLoadWarnings(/*name_missing_private_key=*/false).empty());
    first.StoreDerivedKeys();
    EXPECT_EQ(KindCount(older.Database(), DBKeys::WALLETDESCRIPTORCACHE), 1u);
    // The block written for the older file is byte for byte the one that a top-up writes, so both
    // ways lead to the same file.
    EXPECT_EQ(StoredBlocks(older.Database(), descriptor.id), StoredBlocks(m_storage.Database(), descriptor.id));
    first.StoreDerivedKeys();
    EXPECT_EQ(KindCount(older.Database(), DBKeys::WALLETDESCRIPTORSCRIPTS), 1u);
}

TEST_F(DescriptorManagerTest, ADamagedStoredBlockIsDerivedAgainWithAWarning)
{
    auto source{Manager(Ranged(), 5)};
    ASSERT_TRUE(source->TopUp());
    auto blocks{StoredBlocks(m_storage.Database(), source->Id())};
    ASSERT_EQ(blocks.size(), 1u);
    // Position 0's script hash holds position 4's: the digest no longer matches.
    std::vector<unsigned char>& value{blocks[0].second};
    // The hashes begin after 8 bytes and take 20 bytes each. Position 4 starts at 8 + 4 * 20 = 88,
    // and its 20 bytes are copied over bytes 8 to 27, those of position 0.
    const size_t header{4 + 1 + 1 + 1 + 1};
    std::copy_n(value.begin() + header + 4 * 20, 20, value.begin() + header);
    {
        WalletBatch batch{m_storage.Database()};
        ASSERT_TRUE(batch.WriteStoredKeysRecord(source->Id(), 0, value));
    }
    const auto stored{StoredDescriptor(m_storage.Database(), source->Id())};
    ASSERT_TRUE(stored);
    DescriptorScriptPubKeyMan repaired{m_storage, *stored, 1000};
    repaired.BeginLoadCache(StoredCache(m_storage.Database(), source->Id()), StoredBlocks(m_storage.Database(), source->Id()), false, nullptr, nullptr);
    ASSERT_TRUE(repaired.FinishLoadCache(nullptr));
    EXPECT_TRUE(Ordered(repaired.ScriptPubKeys()) == Ordered(source->ScriptPubKeys()));
    const auto warnings{repaired.TakeLoadWarnings(/*name_missing_private_key=*/false)};
    ASSERT_EQ(warnings.size(), 1u);
    // One wrong hash makes the whole block doubtful, since the digest covers the block and cannot
    // tell which position is wrong. All five positions are named and derived again.
    EXPECT_NE(warnings[0].original.find("at positions 0-4 did not match what they were derived from"), std::string::npos) << warnings[0].original;
    repaired.StoreDerivedKeys();
    // Encoding the entries read back gives the same bytes, digest included, so the block now
    // agrees with its own content.
    EXPECT_EQ(StoredBlocks(m_storage.Database(), source->Id())[0].second, EncodeStoredKeys(source->Id(), StoredCache(m_storage.Database(), source->Id()),
                                                                                             *DecodeStoredKeysUnchecked(StoredBlocks(m_storage.Database(), source->Id())[0].second)));
    const auto again{Reload(source->Id())};
    ASSERT_TRUE(again);
    // The repair lasts: the next load finds nothing to warn about.
    EXPECT_TRUE(again->TakeLoadWarnings(/*name_missing_private_key=*/false).empty());
    const auto address{again->GetNewDestination(OutputType::BECH32)};
    EXPECT_TRUE(address) << util::ErrorString(address).original;
}

TEST_F(DescriptorManagerTest, AReloadedManagerFindsEachKeyItHoldsWhateverItsScriptsShow)
{
    const std::string x{Xprv()};
    // Key hashes, script hashes, taproot output keys, a leaf key: scripts that show the key, its id, or neither.
    for (const std::string& text : {"wpkh(" + x + "/0/*)", "sh(wpkh(" + x + "/1/*))", "pkh(" + x + "/2/*)", "tr(" + x + "/3/*)",
                                    "combo(" + x + "/4/3)", "wpkh(" + x + "/17/3)", "wsh(multi(1," + x + "/5/*," + x + "/6/*))",
                                    "tr(" + x + "/7/*,pk(" + x + "/8/*))"}) {
        SCOPED_TRACE(text);
        FlatSigningProvider keys;
        const WalletDescriptor parsed{Parse(text, keys)};
        auto source{Manager(text, 5)};
        ASSERT_TRUE(source->TopUp());
        const auto stored{StoredDescriptor(m_storage.Database(), source->Id())};
        ASSERT_TRUE(stored);
        // Built from the records and not taken from source, whose top-up has already derived the
        // positions in memory.
        DescriptorScriptPubKeyMan loaded{m_storage, *stored, 5};
        for (const auto& [id, key] : keys.keys) ASSERT_TRUE(loaded.LoadPlainKey(id, key));
        loaded.BeginLoadCache(StoredCache(m_storage.Database(), source->Id()), StoredBlocks(m_storage.Database(), source->Id()), false, nullptr, nullptr);
        ASSERT_TRUE(loaded.FinishLoadCache(nullptr));

        // A key it does not hold first: looking for it must not spoil the lookups after it.
        EXPECT_EQ(loaded.SigningProviderForKey(FixedKey(0x31).GetPubKey()), nullptr);
        // An entry without a wildcard has position 0 only; for the ranged ones a position inside
        // the five is taken.
        const int32_t pos{parsed.descriptor->IsRange() ? 3 : 0};
        const WalletDescriptor wd{loaded.GetWalletDescriptor()};
        std::vector<CScript> scripts;
        FlatSigningProvider position;
        ASSERT_TRUE(wd.descriptor->ExpandFromCache(pos, wd.cache, scripts, position));
        ASSERT_FALSE(position.pubkeys.empty());
        for (const auto& [id, pubkey] : position.pubkeys) {
            const std::unique_ptr<FlatSigningProvider> provider{loaded.SigningProviderForKey(pubkey)};
            ASSERT_TRUE(provider);
            // The provider must bring the private key and not just know the public one.
            EXPECT_TRUE(provider->HaveKey(id));
        }
    }
}

TEST_F(DescriptorManagerTest, AStoppingNodeDoesNotWaitForAReloadedRangeToListItsKeys)
{
    const std::string text{"wsh(multi(1," + Xprv() + "/5/*," + Xprv() + "/6/*))"};
    FlatSigningProvider keys;
    const WalletDescriptor parsed{Parse(text, keys)};
    // A range this long makes the listing of keys worth interrupting; position 2900 lies near its
    // end.
    auto source{Manager(text, 3000)};
    ASSERT_TRUE(source->TopUp());
    const auto loaded{Reload(source->Id())};
    ASSERT_TRUE(loaded);
    for (const auto& [id, key] : keys.keys) ASSERT_TRUE(loaded->LoadPlainKey(id, key));
    std::vector<CScript> scripts;
    FlatSigningProvider position;
    ASSERT_TRUE(parsed.descriptor->Expand(2900, keys, scripts, position));
    const CPubKey wanted{position.pubkeys.begin()->second};

    // Listing a long range's keys is derivation: a stopping node gives it up as it gives up a top-up.
    m_storage.SetShuttingDown(true);
    // Giving up must not be remembered as a finished listing. The same lookup succeeds as soon as
    // the storage is no longer shutting down.
    EXPECT_EQ(loaded->SigningProviderForKey(wanted), nullptr);
    m_storage.SetShuttingDown(false);
    const std::unique_ptr<FlatSigningProvider> provider{loaded->SigningProviderForKey(wanted)};
    ASSERT_TRUE(provider);
    EXPECT_TRUE(provider->HaveKey(wanted.GetID()));
}

TEST_F(DescriptorManagerTest, AReloadedRangeWhoseScriptsShowItsKeysFindsThemWithoutListingThem)
{
    const std::string x{Xprv()};
    for (const std::string& text : {"wpkh(" + x + "/0/*)", "sh(wpkh(" + x + "/1/*))", "pkh(" + x + "/2/*)", "tr(" + x + "/3/*)",
                                    "rawtr(" + x + "/4/*)", "pk(" + x + "/5/*)", "combo(" + x + "/6/*)"}) {
        SCOPED_TRACE(text);
        FlatSigningProvider keys;
        const WalletDescriptor parsed{Parse(text, keys)};
        auto source{Manager(text, 1500)};
        ASSERT_TRUE(source->TopUp());
        const auto loaded{Reload(source->Id())};
        ASSERT_TRUE(loaded);
        for (const auto& [id, key] : keys.keys) ASSERT_TRUE(loaded->LoadPlainKey(id, key));
        std::vector<CScript> scripts;
        FlatSigningProvider position;
        // The range holds 1500 positions, and position 1400 is expanded straight from the parsed
        // descriptor, so the expected keys do not come from the reloaded manager.
        ASSERT_TRUE(parsed.descriptor->Expand(1400, keys, scripts, position));
        // A stopping node lists no keys: what is found then was found from the scripts.
        m_storage.SetShuttingDown(true);
        for (const auto& [id, pubkey] : position.pubkeys) {
            const std::unique_ptr<FlatSigningProvider> provider{loaded->SigningProviderForKey(pubkey)};
            // Tests the provider before using it, so a failed lookup is reported for this text and
            // the remaining texts are still tried.
            EXPECT_TRUE(provider && provider->HaveKey(id));
        }
        m_storage.SetShuttingDown(false);
    }
}

TEST_F(DescriptorManagerTest, UpdatingToItsOwnDescriptorRewritesTheStoredBlocks)
{
    auto manager{Manager(Ranged(), 5)};
    ASSERT_TRUE(manager->TopUp());
    const auto sound{StoredBlocks(m_storage.Database(), manager->Id())};
    ASSERT_EQ(sound.size(), 1u);
    std::vector<unsigned char> damaged{sound[0].second};
    // Flips one bit behind the first eight bytes, so the record keeps its length and its beginning
    // but no longer agrees with its digest.
    damaged[10] ^= 0x01;
    {
        WalletBatch batch{m_storage.Database()};
        ASSERT_TRUE(batch.WriteStoredKeysRecord(manager->Id(), 0, damaged));
    }
    WalletDescriptor same{manager->GetWalletDescriptor()};
    // Updating to the same descriptor forgets the scripts, so the top-up derives the range anew
    // and writes its block over the damaged one. Without that, importing a descriptor again could
    // not mend a file.
    ASSERT_TRUE(manager->UpdateDescriptor(same));
    ASSERT_TRUE(manager->TopUp());
    EXPECT_EQ(StoredBlocks(m_storage.Database(), manager->Id()), sound);
}

TEST_F(DescriptorManagerTest, AStoppingNodeGivesUpLoadingALongRange)
{
    auto source{Manager(Ranged(), 3000)};
    ASSERT_TRUE(source->TopUp());
    const auto stored{StoredDescriptor(m_storage.Database(), source->Id())};
    ASSERT_TRUE(stored);
    DescriptorScriptPubKeyMan loading{m_storage, *stored, 1000};
    m_storage.SetShuttingDown(true);
    // False here means given up, not damaged: the shutdown stops the load of 3000 positions
    // partway.
    EXPECT_FALSE(loading.LoadCache(StoredCache(m_storage.Database(), source->Id())));
    m_storage.SetShuttingDown(false);
    // Nothing was written: the next load gets the whole range.
    const auto whole{Reload(source->Id())};
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->ScriptPubKeys().size(), 3000u);
}

} // namespace
} // namespace wallet

namespace wallet {
namespace {

TEST_F(DescriptorManagerTest, RangesLoadTogetherOnOnePool)
{
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> sources;
    for (const std::string& text : {Ranged(), "tr(" + Xprv() + "/1/*)", "pkh(" + Xprv() + "/2/*)"}) {
        sources.push_back(Manager(text, 3000));
        ASSERT_TRUE(sources.back()->TopUp());
    }
    // Builds a manager from the stored descriptor without keys or scripts, so what it holds later
    // came from the load being tested.
    const auto loaded_from_store{[&](const DescriptorScriptPubKeyMan& source) {
        const auto stored{StoredDescriptor(m_storage.Database(), source.Id())};
        EXPECT_TRUE(stored);
        return std::make_unique<DescriptorScriptPubKeyMan>(m_storage, *stored, 1000);
    }};

    for (const bool stopping : {false, true}) {
        SCOPED_TRACE(stopping ? "stopping" : "loading");
        m_storage.SetShuttingDown(stopping);
        ThreadPool pool{"test"};
        pool.Start(2);
        std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> loading;
        for (const auto& source : sources) {
            loading.push_back(loaded_from_store(*source));
            // An empty list of blocks forces each range to be derived, so there is real work for
            // the two workers.
            loading.back()->BeginLoadCache(StoredCache(m_storage.Database(), source->Id()), {}, false, &pool, nullptr);
            // Begin only starts the work. The scripts enter the manager with FinishLoadCache,
            // called on the waiting thread, so nobody sees half a range.
            EXPECT_TRUE(loading.back()->ScriptPubKeys().empty());
        }
        // Waited for out of the order begun: each gets its own range whole.
        for (const size_t i : {size_t{2}, size_t{0}, size_t{1}}) {
            // When stopping, each wait must still return, with false, and not hang on work that
            // was given up.
            EXPECT_EQ(loading[i]->FinishLoadCache(&pool), !stopping);
            if (stopping) continue;
            EXPECT_TRUE(Ordered(loading[i]->ScriptPubKeys()) == Ordered(sources[i]->ScriptPubKeys()));
            EXPECT_EQ(loading[i]->MaxCachedIndex(), 2999);
            EXPECT_EQ(m_storage.TopUps().back().manager, loading[i].get());
            EXPECT_EQ(m_storage.TopUps().back().scripts.size(), 3000u);
        }
    }
    m_storage.SetShuttingDown(false);
}

TEST_F(DescriptorManagerTest, ALongRangeLoadedOnAPoolHoldsWhatItsTopUpDerived)
{
    // Long enough that a worker indexes the loaded scripts while the wallet takes them.
    constexpr int32_t positions{3000};
    auto source{Manager(Ranged(), positions)};
    ASSERT_TRUE(source->TopUp());
    // Copied at once, because TopUps().back() will belong to another manager after the next load.
    const std::set<CScript> derived{m_storage.TopUps().back().scripts};
    ASSERT_EQ(derived.size(), size_t{positions});
    const auto stored{StoredDescriptor(m_storage.Database(), source->Id())};
    ASSERT_TRUE(stored);
    // With no workers the pool is passed without having been started, and the load must still
    // finish. Both ways have to give the same result.
    for (const size_t workers : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(workers);
        ThreadPool pool{"test"};
        if (workers > 0) pool.Start(workers);
        DescriptorScriptPubKeyMan loaded{m_storage, *stored, 1000};
        loaded.BeginLoadCache(StoredCache(m_storage.Database(), source->Id()), StoredBlocks(m_storage.Database(), source->Id()), false, &pool, nullptr);
        ASSERT_TRUE(loaded.FinishLoadCache(&pool));
        EXPECT_EQ(m_storage.TopUps().back().manager, &loaded);
        EXPECT_TRUE(m_storage.TopUps().back().scripts == derived);
        // Each script keeps its index: from any index on, the same scripts.
        for (const int32_t from : {0, 1, positions / 2, positions - 1, positions}) {
            EXPECT_TRUE(Ordered(loaded.ScriptPubKeys(from)) == Ordered(source->ScriptPubKeys(from))) << from;
        }
        EXPECT_EQ(loaded.MaxCachedIndex(), positions - 1);
        for (const unsigned int i : {0u, 1777u, 2999u}) EXPECT_TRUE(loaded.IsMine(GetScriptForDestination(RangedAddress(i)))) << i;

        // Every position giving one script: the worker's duplicate fails the load as before.
        FlatSigningProvider keys;
        WalletDescriptor fixed{Parse("wpkh(" + EncodeSecret(FixedKey(7)) + ")", keys)};
        // A descriptor without a wildcard stretched over 3000 positions gives the same script each
        // time. The error must still name the first pair, 1 and 0, whichever thread found it.
        fixed.range_end = positions;
        DescriptorScriptPubKeyMan duplicated{m_storage, fixed, 1000};
        duplicated.BeginLoadCache(fixed.cache, {}, false, &pool, nullptr);
        EXPECT_EQ(ErrorText([&] { duplicated.FinishLoadCache(&pool); }), "Error: Already loaded script at index 1 as being at index 0");
    }
}

TEST_F(DescriptorManagerTest, AFailingRangeLeavesTheOthersOnItsPool)
{
    auto source{Manager(Ranged(), 5000)};
    ASSERT_TRUE(source->TopUp());
    const auto stored{StoredDescriptor(m_storage.Database(), source->Id())};
    ASSERT_TRUE(stored);
    FlatSigningProvider keys;
    WalletDescriptor twice{Parse("wpkh(" + EncodeSecret(FixedKey(7)) + ")", keys)};
    twice.range_end = 2;

    {
        ThreadPool pool{"test"};
        // A single worker serves both ranges, so an exception that ended it or blocked its queue
        // would keep the second range from finishing.
        pool.Start(1);
        DescriptorScriptPubKeyMan duplicated{m_storage, twice, 1000};
        DescriptorScriptPubKeyMan whole{m_storage, *stored, 1000};
        duplicated.BeginLoadCache(twice.cache, {}, false, &pool, nullptr);
        whole.BeginLoadCache(StoredCache(m_storage.Database(), source->Id()), {}, false, &pool, nullptr);
        // The failure belongs to the manager that waits for it: it is thrown from this call and
        // not from the one for the other range.
        EXPECT_EQ(ErrorText([&] { duplicated.FinishLoadCache(&pool); }), "Error: Already loaded script at index 1 as being at index 0");
        ASSERT_TRUE(whole.FinishLoadCache(&pool));
        EXPECT_TRUE(Ordered(whole.ScriptPubKeys()) == Ordered(source->ScriptPubKeys()));
    }

    // A load that ends early gives up the ranges it did not wait for: the pool ends their work.
    DescriptorScriptPubKeyMan abandoned{m_storage, *stored, 1000};
    {
        // Declared before the pool, and the abandoned manager before the block, so both outlive
        // the pool's destructor, which is where work that still refers to them comes to an end.
        StoredKeysProgress progress;
        ThreadPool pool{"test"};
        pool.Start(2);
        abandoned.BeginLoadCache(StoredCache(m_storage.Database(), source->Id()), {}, false, &pool, &progress);
        progress.abandoned = true;
    }
    // FinishLoadCache was not called, so the manager took nothing over from the work that had been
    // started.
    EXPECT_TRUE(abandoned.ScriptPubKeys().empty());

    // A range loaded onto scripts the manager already holds keeps its duplicate check.
    DescriptorScriptPubKeyMan again{m_storage, *stored, 1000};
    ASSERT_TRUE(again.LoadCache(StoredCache(m_storage.Database(), source->Id())));
    // Loading the range a second time meets scripts that are already indexed. Only the beginning
    // of the message is compared, as the index it names first is not fixed here.
    EXPECT_EQ(ErrorText([&] { again.LoadCache(StoredCache(m_storage.Database(), source->Id())); }).rfind("Error: Already loaded script at index ", 0), 0u);
}

} // namespace
} // namespace wallet
