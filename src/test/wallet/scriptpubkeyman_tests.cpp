#include <wallet/scriptpubkeyman.h>

#include <chainparams.h>
#include <coins.h>
#include <common/messages.h>
#include <logging.h>
#include <psbt.h>
#include <script/sighash.h>
#include <script/signature_data.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/test_wallet_storage.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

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

size_t RecordCount(WalletDatabase& database)
{
    std::unique_ptr<DatabaseBatch> batch{database.MakeBatch()};
    std::unique_ptr<DatabaseCursor> cursor{batch->GetNewCursor()};
    size_t count{0};
    DataStream key, value;
    while (cursor->Next(key, value) == DatabaseCursor::Status::MORE) {
        ++count;
        key.clear();
        value.clear();
    }
    return count;
}

class ScriptPubKeyManTest : public ::testing::Test
{
protected:
    // The wallet file carries the chain's message start, so the chain comes first.
    const bool m_chain_selected{(SelectChainParams(ChainType::REGTEST), true)};
    TestWalletStorage m_storage{"w1", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK};
};

TEST_F(ScriptPubKeyManTest, BaseAnswersThatNothingIsSupported)
{
    BaseOnlyManager manager{m_storage};
    const CScript script{SomeScript()};
    const CTxDestination destination{PKHash{}};

    for (const auto& [name, result] : std::vector<std::pair<std::string, util::Result<CTxDestination>>>{
             {"GetNewDestination", manager.GetNewDestination(OutputType::BECH32)},
             {"ReserveDestination", [&] {
                  int64_t index{-1};
                  auto reserved{manager.ReserveDestination(OutputType::BECH32M, true, index)};
                  EXPECT_EQ(index, -1);
                  return reserved;
              }()},
         }) {
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().original, "Not supported") << name;
        EXPECT_EQ(result.error().translated, "Not supported") << name;
    }

    CMutableTransaction tx;
    std::map<int, bilingual_str> input_errors;
    SignatureData sigdata;
    WalletBatch batch{m_storage.Database()};
    const CKeyingMaterial master_key(32, 0x11);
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
    EXPECT_TRUE(manager.Id().IsNull());
    EXPECT_EQ(manager.SolvingProviderFor(script), nullptr);
    EXPECT_EQ(manager.KeyMetadataFor(destination), nullptr);
    EXPECT_TRUE(manager.ScriptPubKeys().empty());
    EXPECT_TRUE(manager.MarkUnusedAddresses(script).empty());

    std::string signature;
    EXPECT_EQ(manager.SignMessageWithKey("message", PKHash{}, signature), MessageSigningResult::SigningFailed);
    EXPECT_EQ(SigningResultText(manager.SignMessageWithKey("message", PKHash{}, signature)), "Sign failed");
    EXPECT_TRUE(signature.empty());

    PartiallySignedTransaction psbt;
    const PrecomputedTransactionData txdata;
    int n_signed{7};
    EXPECT_EQ(manager.FillPSBT(psbt, txdata, std::nullopt, true, false, &n_signed, true), common::PSBTError::UNSUPPORTED);
    const std::optional<common::PSBTError> defaults_error{manager.FillPSBT(psbt, txdata)};
    ASSERT_TRUE(defaults_error.has_value());
    EXPECT_EQ(static_cast<int>(*defaults_error), 4);
    EXPECT_EQ(common::PSBTErrorText(*defaults_error).original, "Signer does not support PSBT");
    EXPECT_EQ(n_signed, 7);
}

TEST_F(ScriptPubKeyManTest, KeepingOrReturningChangesNothing)
{
    BaseOnlyManager manager{m_storage};
    int emitted{0};
    const kyxsignals::scoped_connection addresses{manager.CanProvideAddressesChanged.connect([&] { ++emitted; })};
    const kyxsignals::scoped_connection times{manager.CreationTimeChanged.connect([&](const ScriptPubKeyMan*, int64_t) { ++emitted; })};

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
    void SetUp() override { GetLogger().m_always_print_category_level = true; }
    void TearDown() override { GetLogger().m_always_print_category_level = false; }

    size_t CountInFile(std::string_view text) const
    {
        const std::string file_text{ReadRaw(m_dir.path() / "debug.log")};
        size_t count{0};
        for (size_t at{file_text.find(text)}; at != std::string::npos; at = file_text.find(text, at + 1)) ++count;
        return count;
    }

    TempDir m_dir;
    LogCapture m_capture{m_dir.path() / "debug.log"};
};

TEST_F(WalletLogPrintfTest, LinesCarryTheWalletNameAtInfoLevel)
{
    ASSERT_TRUE(m_capture.started());
    BaseOnlyManager manager{m_storage};
    for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
             {"", "[all:info] [default wallet] top-up of 7 keys\n"},
             {"w1", "[all:info] [w1] top-up of 7 keys\n"},
             {"name with [brackets] and 100%", "[all:info] [name with [brackets] and 100%] top-up of 7 keys\n"},
         }) {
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
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, size_t{LINES});
    EXPECT_EQ(CountInFile("Excessive logging detected from ./wallet/scriptpubkeyman.h"), 1u);
}

TEST_F(ScriptPubKeyManTest, SlotsRunOnTheEmittingThreadInConnectionOrder)
{
    BaseOnlyManager manager{m_storage};
    struct Call {
        std::string slot;
        std::thread::id thread;
        const ScriptPubKeyMan* manager{nullptr};
        int64_t time{0};
    };
    std::vector<Call> calls;
    std::vector<kyxsignals::scoped_connection> connections;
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
    std::thread emitter{[&] {
        emitter_id = std::this_thread::get_id();
        manager.CanProvideAddressesChanged();
        // Synchronous: every slot has run when the emission returns.
        seen_after_first_emit = calls.size();
        manager.CreationTimeChanged(&manager, 1'600'000'000);
    }};
    emitter.join();

    EXPECT_EQ(seen_after_first_emit, 3u);
    ASSERT_EQ(calls.size(), 6u);
    const std::vector<std::string> order{"a", "b", "c", "a time", "b time", "c time"};
    for (size_t i{0}; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].slot, order[i]);
        EXPECT_EQ(calls[i].thread, emitter_id) << calls[i].slot;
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
    std::atomic<int64_t> started{0};
    std::atomic<bool> stop{false};
    std::thread emitter{[&] {
        for (int64_t n{1}; !stop.load(); ++n) {
            started.store(n);
            emit(n);
        }
    }};
    for (int round{0}; round < 200; ++round) {
        // Shared with the slot, so a call that is still running after the disconnect touches live memory.
        auto highest_seen{std::make_shared<std::atomic<int64_t>>(0)};
        kyxsignals::connection connection{connect([highest_seen](int64_t n) { highest_seen->store(n); })};
        const auto deadline{std::chrono::steady_clock::now() + 60s};
        while (highest_seen->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (highest_seen->load() == 0) {
            ADD_FAILURE() << "the slot never ran, round " << round;
            break;
        }
        connection.disconnect();
        const int64_t last_possible{started.load()};
        // Let many later emissions pass before judging.
        while (started.load() < last_possible + 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_LE(highest_seen->load(), last_possible) << "round " << round;
    }
    stop.store(true);
    emitter.join();
}

TEST_F(ScriptPubKeyManTest, DisconnectingFromAnotherThreadWhileOneEmits)
{
    BaseOnlyManager manager{m_storage};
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
    EXPECT_EQ(token.use_count(), 3);
    manager.reset();
    EXPECT_EQ(token.use_count(), 1);
}

} // namespace
} // namespace wallet
