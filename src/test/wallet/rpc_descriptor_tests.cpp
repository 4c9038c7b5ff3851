// The descriptor methods in the states a node's RPC interface cannot bring about: a rescan
// reservation held elsewhere, an abort during the import's scan, a block whose data is gone, a
// relock racing a private listing, and the main chain's derivation paths. Real regtest chain, real
// SQLite wallets through the wallet context.
#include <wallet/rpc/backup.h>
#include <wallet/rpc/wallet.h>

#include <chain.h>
#include <key.h>
#include <key_io.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/descriptor_checksum.h>
#include <script/signingprovider.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <test/wallet/lifecycle_fixture.h>
#include <univalue.h>
#include <validation.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wallet {
namespace {

class RpcDescriptorTest : public LifecycleTest
{
protected:
    ~RpcDescriptorTest() override { g_private_listing_checked_hook = nullptr; }

    UniValue Call(RPCMethod (*definition)(), const std::string& params, const std::string& wallet_name)
    {
        JSONRPCRequest request;
        request.uri = "/wallet/" + wallet_name;
        request.context = &context;
        if (!request.params.Read(params) || !request.params.IsArray()) throw std::invalid_argument{"not a JSON array: " + params};
        return definition().HandleRequest(request);
    }
    std::pair<int, std::string> CallError(RPCMethod (*definition)(), const std::string& params, const std::string& wallet_name)
    {
        try {
            Call(definition, params, wallet_name);
        } catch (const UniValue& error) {
            return {error["code"].GetInt<int>(), error["message"].GetStr()};
        }
        ADD_FAILURE() << "no error thrown";
        return {0, ""};
    }

    CBlockIndex* At(int height)
    {
        std::lock_guard lock{cs_main};
        return rescan_chain.chain.chainstate().m_chain[height];
    }
    /** Blocks ten minutes apart that the wallet is not told of; then it is set as if it had followed them. */
    void MineAndPoint(CWallet& wallet, int count)
    {
        for (int i = 0; i < count; ++i) {
            const CBlockIndex* parent{rescan_chain.Tip()};
            CBlock block{rescan_chain.chain.MakeBlock(parent)};
            block.nTime = parent->nTime + 600;
            rescan_chain.chain.Grind(block);
            ASSERT_TRUE(rescan_chain.chain.ConnectToTip(block).IsValid());
        }
        std::lock_guard lock{wallet.cs_wallet};
        wallet.m_last_block_processed = rescan_chain.Tip()->GetBlockHash();
        wallet.m_last_block_processed_height = rescan_chain.Tip()->nHeight;
    }
    /** The block's stored position is made unreadable, as after a lost block file. */
    void LoseBlockData(int height)
    {
        std::lock_guard lock{cs_main};
        At(height)->nDataPos = 0x7fffffff;
    }

    /** A one-key descriptor with its checksum and a fresh private key. */
    static std::string KeyDescriptor()
    {
        CKey key;
        key.MakeNewKey(true);
        return AppendDescriptorChecksum("wpkh(" + EncodeSecret(key) + ")");
    }
    static CExtKey Master()
    {
        std::vector<std::byte> seed(32, std::byte{0x5a});
        CExtKey master;
        master.SetSeed(seed);
        return master;
    }
};

TEST_F(RpcDescriptorTest, HeldReservationRefusesTheWholeCall)
{
    const std::shared_ptr<CWallet> wallet{Create("w")};
    ASSERT_TRUE(wallet);
    WalletRescanReserver reserver{*wallet};
    ASSERT_TRUE(reserver.TryReserve());
    const std::pair<int, std::string> busy{-4, "Wallet is currently rescanning. Abort existing rescan or wait."};
    EXPECT_EQ(CallError(&importdescriptors, "[[]]", "w"), busy);
    EXPECT_EQ(CallError(&importdescriptors, R"([[{"desc": ")" + KeyDescriptor() + R"(", "timestamp": 0}]])", "w"), busy);
}

TEST_F(RpcDescriptorTest, AbortDuringTheScanEndsTheCallAndKeepsTheImport)
{
    const std::shared_ptr<CWallet> wallet{Create("w")};
    ASSERT_TRUE(wallet);
    MineAndPoint(*wallet, 5);
    // The scan announces its start before it reads a block: the user's abort lands there.
    const kyxsignals::scoped_connection connection{wallet->NotifyProgress.connect([&](const std::string&, int progress) {
        if (progress == 0) wallet->m_abort_rescan = true;
    })};
    const std::string desc{KeyDescriptor()};
    EXPECT_EQ(CallError(&importdescriptors, R"([[{"desc": ")" + desc + R"(", "timestamp": 0}]])", "w"),
              (std::pair<int, std::string>{-1, "Rescan aborted by user."}));
    // Imports are not undone by the failed rescan.
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(wallet->AllScriptPubKeyMans().size(), 9u);
}

TEST_F(RpcDescriptorTest, UnreadableBlockFailsTheResultsOfEarlierTimestamps)
{
    const std::shared_ptr<CWallet> wallet{Create("w")};
    ASSERT_TRUE(wallet);
    MineAndPoint(*wallet, 10);
    LoseBlockData(6);
    const int64_t failed_time{At(6)->nMaxTime};
    // The scan answers the failed block's time plus the window plus one: a request of exactly that time keeps its result.
    const int64_t scanned_time{failed_time + 7201};
    const std::string ranged{AppendDescriptorChecksum("wpkh(" + EncodeExtKey(Master()) + "/0/*)")};
    const std::string unchecked{"wpkh(" + EncodeExtKey(Master()) + "/1/*)"};
    const UniValue results{Call(&importdescriptors,
                                R"([[{"desc": ")" + ranged + R"(", "timestamp": 0},
                                     {"desc": ")" + KeyDescriptor() + R"(", "timestamp": )" + std::to_string(scanned_time) + R"(},
                                     {"desc": ")" + unchecked + R"(", "timestamp": 0}]])",
                                "w")};
    ASSERT_EQ(results.Size(), 3u);

    // Replaced: no warnings any more, the request's own timestamp (not raised to 1) in the text.
    UniValue expected{UniValue::VOBJ};
    expected.AppendKeyValue("success", false);
    expected.AppendKeyValue("error", MakeJSONRPCErrorObject(-1, "Rescan failed for descriptor with timestamp 0. There was an error reading a block from time " +
                                                                    std::to_string(failed_time) +
                                                                    ", which is after or within 7200 seconds of key creation, and could contain transactions "
                                                                    "pertaining to the desc. As a result, transactions and coins using this desc may not "
                                                                    "appear in the wallet. This error could potentially caused by data corruption. If the "
                                                                    "issue persists you may want to reindex (see -reindex option)."));
    EXPECT_EQ(results[0].Write(), expected.Write());
    EXPECT_EQ(results[1].Write(), R"({"success":true})");
    // A request that had failed on its own keeps its error.
    EXPECT_FALSE(results[2]["success"].GetBool());
    EXPECT_EQ(results[2]["error"]["code"].GetInt<int>(), -5);
    EXPECT_EQ(results[2]["error"]["message"].GetStr(), "Missing checksum");
}

TEST_F(RpcDescriptorTest, PrivateListingHoldsTheWalletLockAgainstARelock)
{
    const std::shared_ptr<CWallet> wallet{Create("enc", CreateOptions(WALLET_FLAG_DESCRIPTORS, "secret"))};
    ASSERT_TRUE(wallet);
    ASSERT_TRUE(wallet->UnlockWithPassphrase(SecureString{"secret"}));

    // Right after the unlocked test a second thread starts locking the wallet; every step of that
    // needs cs_wallet, so it can finish only once the listing has let go of it.
    std::thread locker;
    g_private_listing_checked_hook = [&](CWallet& checked) {
        std::promise<void> started;
        locker = std::thread{[&checked, &started] {
            started.set_value();
            checked.LockWallet();
        }};
        started.get_future().wait();
    };
    UniValue listing;
    EXPECT_NO_THROW(listing = Call(&listdescriptors, "[true]", "enc"));
    ASSERT_TRUE(locker.joinable());
    locker.join();
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());

    ASSERT_EQ(listing["descriptors"].Size(), 8u);
    for (const UniValue& entry : listing["descriptors"].GetValues()) {
        FlatSigningProvider keys;
        std::string error;
        EXPECT_EQ(ParseDescriptor(entry["desc"].GetStr(), keys, error, /*require_checksum=*/true).size(), 1u) << error;
        EXPECT_EQ(keys.keys.size(), 1u) << entry["desc"].GetStr();
    }
    // Once locked the private listing is refused as before.
    EXPECT_EQ(CallError(&listdescriptors, "[true]", "enc"),
              (std::pair<int, std::string>{-13, "Error: Please enter the wallet passphrase with walletpassphrase first."}));
}

TEST_F(RpcDescriptorTest, MainChainDescriptorsTakeCoinTypeZero)
{
    const std::shared_ptr<CWallet> wallet{Create("w", CreateOptions(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK))};
    ASSERT_TRUE(wallet);
    {
        std::lock_guard lock{wallet->cs_wallet};
        WalletBatch batch{wallet->Database()};
        wallet->SetupDescriptorScriptPubKeyMan(batch, Master(), OutputType::BECH32, /*internal=*/false);
    }
    SelectChainParams(ChainType::MAIN);
    UniValue result;
    EXPECT_NO_THROW(result = Call(&createwalletdescriptor, R"(["bech32m"])", "w"));
    std::vector<std::string> stored;
    {
        std::lock_guard lock{wallet->cs_wallet};
        for (const ScriptPubKeyMan* spk_man : wallet->AllScriptPubKeyMans()) {
            const std::string text{dynamic_cast<const DescriptorScriptPubKeyMan&>(*spk_man).GetWalletDescriptor().descriptor->ToString()};
            if (text.starts_with("tr(")) stored.push_back(text);
        }
    }
    SelectChainParams(ChainType::REGTEST);
    ASSERT_EQ(result["descs"].Size(), 2u);
    // The listed texts are normalised: the hardened steps move into the key origin.
    EXPECT_NE(result["descs"][0].GetStr().find("/86h/0h/0h]"), std::string::npos) << result["descs"][0].GetStr();
    EXPECT_NE(result["descs"][0].GetStr().find("/0/*)#"), std::string::npos) << result["descs"][0].GetStr();
    EXPECT_NE(result["descs"][1].GetStr().find("/1/*)#"), std::string::npos) << result["descs"][1].GetStr();
    ASSERT_EQ(stored.size(), 2u);
    for (const std::string& text : stored) EXPECT_NE(text.find("/86h/0h/0h/"), std::string::npos) << text;
}

} // namespace
} // namespace wallet
