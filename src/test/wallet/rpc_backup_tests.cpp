// The backup, restore and pruned-funds methods in the states a node's RPC cannot make: the copy's
// best-block record read back through the SQLite store, a wallet whose writes fail, and a restore
// whose copy fails part-way (in a child process under a file-size limit). Real regtest chain, real
// SQLite wallets in a temporary wallet directory.
#include <wallet/rpc/backup.h>

#include <core_io.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <merkleblock.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor_checksum.h>
#include <streams.h>
#include <test/util/legacy_data.h>
#include <test/util/sqlite_access.h>
#include <test/wallet/lifecycle_fixture.h>
#include <univalue.h>
#include <util/strencodings.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace wallet {
namespace {

class RpcBackupTest : public LifecycleTest
{
protected:
    void SetUp() override
    {
        // A death-test child runs this again, without the signing context the test main makes.
        if (!secp256k1_context_sign) ECC_Start();
    }

    UniValue Call(RPCMethod (*definition)(), const std::string& params, const std::string& uri)
    {
        JSONRPCRequest request;
        request.uri = uri;
        request.context = &context;
        if (!request.params.Read(params)) throw std::invalid_argument{params};
        return definition().HandleRequest(request);
    }
    /** The code and message of the call's JSON-RPC error; {0, ""} when it succeeded. */
    std::pair<int, std::string> CallError(RPCMethod (*definition)(), const std::string& params, const std::string& uri = "/")
    {
        try {
            Call(definition, params, uri);
        } catch (const UniValue& error) {
            return {error["code"].GetInt<int>(), error["message"].GetStr()};
        }
        return {0, ""};
    }
    static std::string Quoted(const fs::path& path) { return "\"" + fs::PathToUtf8String(path) + "\""; }

    /** Connects a block on the tip; the wallets attached to the chain learn of it on the scheduler's thread. */
    CBlock Mine(const CScript& payout = TestChain::AnyoneCanSpendScript())
    {
        CBlock block{rescan_chain.chain.MakeBlock(rescan_chain.Tip(), {}, payout)};
        if (!rescan_chain.chain.ConnectToTip(block).IsValid()) throw std::runtime_error{"block not connected"};
        rescan_chain.signals.BlockConnected({}, std::make_shared<const CBlock>(block), rescan_chain.Tip());
        return block;
    }

    TempDir backup_dir;
};

TEST_F(RpcBackupTest, BackupRecordsTheBlockMinedJustBeforeTheCall)
{
    std::shared_ptr<CWallet> wallet{Create("w")};
    ASSERT_TRUE(wallet) << error.original;
    const CBlock block{Mine()};

    // No wait of the test's own: the method catches the wallet up before it copies.
    const fs::path copy_dir{backup_dir.path() / "copy"};
    fs::create_directories(copy_dir);
    ASSERT_EQ(CallError(&backupwallet, "[" + Quoted(copy_dir / "wallet.dat") + "]", "/wallet/w"), std::make_pair(0, std::string{}));

    DatabaseOptions options;
    options.require_existing = true;
    DatabaseStatus copy_status;
    bilingual_str copy_error;
    const std::unique_ptr<SQLiteDatabase> copy{MakeSQLiteDatabase(copy_dir, options, copy_status, copy_error)};
    ASSERT_TRUE(copy) << copy_error.original;
    CBlockLocator locator;
    ASSERT_TRUE(WalletBatch{*copy}.ReadBestBlockRecord(locator));
    ASSERT_FALSE(locator.vHave.empty());
    EXPECT_EQ(locator.vHave.front(), block.GetHash());
}

TEST_F(RpcBackupTest, ImportThatCannotBeWrittenIsAnError)
{
    // The block comes before the wallet, which therefore never saw it.
    const CKey key{FixedKey(0x41)};
    const CBlock block{Mine(P2wpkh(key))};
    std::shared_ptr<CWallet> wallet{Create("w", CreateOptions(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK))};
    ASSERT_TRUE(wallet) << error.original;
    const std::string desc{"wpkh(" + HexEncode(key.GetPubKey()) + ")"};
    UniValue imported;
    {
        std::lock_guard lock{wallet->cs_wallet};
        UniValue request{UniValue::VOBJ};
        request.AppendKeyValue("desc", AppendDescriptorChecksum(desc));
        imported = ProcessDescriptorImport(*wallet, request, /*timestamp=*/0);
    }
    ASSERT_TRUE(imported["success"].GetBool()) << imported.Write();

    const std::set<Txid> ids{block.vtx[0]->GetHash()};
    DataStream proof;
    proof << MerkleProofBlock{block, nullptr, &ids};
    const std::string params{"[\"" + EncodeHexTransaction(*block.vtx[0]) + "\", \"" + HexEncode(std::span{reinterpret_cast<const uint8_t*>(proof.data()), proof.size()}) + "\"]"};

    ASSERT_EQ(SQLiteTestAccess::Exec(static_cast<SQLiteDatabase&>(wallet->Database()), "PRAGMA query_only = ON"), SQLITE_OK);
    EXPECT_EQ(CallError(&importprunedfunds, params, "/wallet/w"),
              std::make_pair(int{RPC_WALLET_ERROR}, std::string{"Error: Unable to write the transaction to the wallet database"}));
    ASSERT_EQ(SQLiteTestAccess::Exec(static_cast<SQLiteDatabase&>(wallet->Database()), "PRAGMA query_only = OFF"), SQLITE_OK);
    Unload(std::move(wallet));
    wallet = Load("w");
    ASSERT_TRUE(wallet) << error.original;
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(wallet->GetWalletTx(block.vtx[0]->GetHash()), nullptr);
}

TEST_F(RpcBackupTest, RestoreWhoseCopyFailsPartWayLeavesNothingBehind)
{
    std::shared_ptr<CWallet> source{Create("source")};
    ASSERT_TRUE(source) << error.original;
    Unload(std::move(source));
    const fs::path backup{backup_dir.path() / "backup.dat"};
    fs::copy_file(wallet_dir.path() / "source" / "wallet.dat", backup);
    const auto size{fs::file_size(backup)};
    ASSERT_GT(size, 8192u);

    // In a child: writes past half the backup fail with EFBIG instead of killing the process.
    const auto restore_cut{[&](const std::string& name) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = size / 2;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
        const auto [code, message]{CallError(&restorewallet, "[\"" + name + "\", " + Quoted(backup) + "]")};
        const size_t at{message.rfind("Unexpected exception: ")};
        const bool reported{code == RPC_WALLET_ERROR && at != std::string::npos && message.size() > at + 22};
        return reported && !fs::exists(wallet_dir.path() / name / "wallet.dat") && !fs::exists(wallet_dir.path() / name / "wallet.dat.restoring");
    }};
    EXPECT_EXIT(std::_Exit(restore_cut("cut") && !fs::exists(wallet_dir.path() / "cut") ? 0 : 1), ::testing::ExitedWithCode(0), "");
    const fs::path kept_dir{wallet_dir.path() / "kept"};
    fs::create_directories(kept_dir);
    EXPECT_EXIT(std::_Exit(restore_cut("kept") && fs::is_directory(kept_dir) && fs::is_empty(kept_dir) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace wallet
