// The registry-transaction builder over real descriptor wallets holding a fixed authority key (both
// key-hash forms, added through AddWalletDescriptor): which coins it pre-selects by their records'
// states, which wallet it uses, that nothing is built for an authority text that is no key hash, and
// what a commit the pool refuses leaves behind.
#include <wallet/zltm_builder.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <interfaces/wallet.h>
#include <key.h>
#include <key_io.h>
#include <rpc/minerregistry.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <wallet/context.h>
#include <test/util/rpc_error.h>
#include <test/wallet/create_tx_wallet_test.h>
#include <zltmtx.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

CKey AuthorityKey()
{
    CKey key;
    const std::vector<unsigned char> bytes(32, 0x5a);
    key.Set(bytes.begin(), bytes.end(), /*compressed=*/true);
    return key;
}

class ZLTMBuilderTest : public CreateTxWalletTest
{
protected:
    const CKey authority_key{AuthorityKey()};
    const CKeyID key_id{authority_key.GetPubKey().GetID()};
    const CScript legacy_script{GetScriptForDestination(PKHash{key_id})};
    const CScript witness_script{GetScriptForDestination(WitnessV0KeyHash{key_id})};
    std::unique_ptr<interfaces::WalletLoader> loader;

    void SetUp() override
    {
        CreateTxWalletTest::SetUp();
        UseAuthority(EncodeDestination(WitnessV0KeyHash{key_id}));
        for (const char* form : {"wpkh(", "pkh("}) {
            FlatSigningProvider keys;
            WalletDescriptor desc{Parse(form + EncodeSecret(authority_key) + ")", keys)};
            std::lock_guard lock{wallet->cs_wallet};
            ASSERT_TRUE(wallet->AddWalletDescriptor(desc, keys, "authority", /*internal=*/false));
        }
        loader = MakeWalletLoaderImpl(*fx.chain, globalArgs);
        fx.context.node.wallet_loader = loader.get();
    }
    void TearDown() override
    {
        g_zltm_built_hook = nullptr;
        fx.context.node.wallet_loader = nullptr;
        // The test owns the wallets: the loader must not wait for their release.
        {
            WalletContext& context{*loader->context()};
            std::lock_guard lock{context.wallets_mutex};
            context.wallets.clear();
        }
        loader.reset();
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("testminerauthority"); });
        SelectChainParams(ChainType::REGTEST);
    }

    static void UseAuthority(const std::string& text)
    {
        globalArgs.ForceSetOption("-testminerauthority", text);
        SelectChainParams(ChainType::REGTEST);
    }
    void Load(const std::shared_ptr<CWallet>& w) { ASSERT_TRUE(RegisterWallet(*loader->context(), w)); }

    std::string Send()
    {
        JSONRPCRequest request;
        request.context = &fx.context.node;
        return SendZLTMTransaction(request, BuildZLTMScript(ZLTM_APPROVE, CKeyID{uint160{std::vector<unsigned char>(20, 0x4d)}}, 0));
    }
    /** A record paying the authority script, in the state given; its outpoint. */
    COutPoint Receive(const CScript& script, const TxState& state, unsigned char tag)
    {
        const CTransactionRef tx{Pay({Foreign(tag)}, {script})};
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_NE(wallet->AddToWallet(tx, state), nullptr);
        return COutPoint{tx->GetHash(), 0};
    }
    /** The inputs of the wallet's newest record that spends nothing of the test's foreign outpoints. */
    std::set<COutPoint> InputsOf(const std::string& txid_text)
    {
        std::lock_guard lock{wallet->cs_wallet};
        const CWalletTx* wtx{wallet->GetWalletTx(Txid::FromUint256(*uint256::FromHex(txid_text)))};
        EXPECT_NE(wtx, nullptr);
        std::set<COutPoint> inputs;
        if (wtx) {
            for (const CTxIn& in : wtx->tx->vin) inputs.insert(in.prevout);
        }
        return inputs;
    }
    /** The txid text of a -26 refusal, which the wallet keeps. */
    static std::string RefusedTxid(const UniValue& error)
    {
        const std::string message{error["message"].GetStr()};
        EXPECT_EQ(error["code"].GetInt<int>(), -26) << message;
        return message.substr(std::string{"ZLTM transaction "}.size(), 64);
    }
};

TEST_F(ZLTMBuilderTest, PreselectsTheUnspentAuthorityCoinsOfConfirmedAndPooledRecordsOnly)
{
    Load(wallet);
    const COutPoint confirmed{Fund({50 * COIN}, legacy_script).front()};
    const COutPoint pooled{Receive(witness_script, TxStateInMempool{}, 0xa1)};
    Receive(witness_script, TxStateInactive{/*abandoned=*/true}, 0xa2);
    Receive(legacy_script, TxStateInactive{/*abandoned=*/false}, 0xa3);
    Receive(witness_script, TxStateBlockConflicted{tip->GetBlockHash(), tip->nHeight}, 0xa4);
    // Spent by a record that is neither confirmed nor pooled (as one the pool refused), but not abandoned.
    const COutPoint spent{Fund({50 * COIN}, witness_script).front()};
    {
        std::lock_guard lock{wallet->cs_wallet};
        ASSERT_NE(wallet->AddToWallet(Pay({spent}, {Receiving()}), TxStateInactive{}), nullptr);
    }
    // A coin of the wallet's own that is no authority coin: not needed, so not used.
    FundOne(50 * COIN);

    // The pooled parent is unknown to this pool, so the pool refuses; the wallet keeps the record.
    const UniValue error{RPCErrorOf([&] { Send(); })};
    const std::string txid{RefusedTxid(error)};
    EXPECT_EQ(InputsOf(txid), (std::set<COutPoint>{confirmed, pooled}));
    std::lock_guard lock{wallet->cs_wallet};
    const CWalletTx* wtx{wallet->GetWalletTx(Txid::FromUint256(*uint256::FromHex(txid)))};
    ASSERT_NE(wtx, nullptr);
    ASSERT_EQ(wtx->tx->vout.size(), 2U);
    const auto registry{std::find_if(wtx->tx->vout.begin(), wtx->tx->vout.end(), [](const CTxOut& out) { return out.scriptPubKey.size() == 27; })};
    ASSERT_NE(registry, wtx->tx->vout.end());
    EXPECT_EQ(registry->nValue, 0);
    // The change goes to the authority as written, whichever script the coins were on.
    const CTxOut& change{wtx->tx->vout[registry == wtx->tx->vout.begin() ? 1 : 0]};
    EXPECT_EQ(change.scriptPubKey, witness_script);
}

TEST_F(ZLTMBuilderTest, TheFirstUsableWalletInLoadOrderPaysAndTheTransactionReachesThePool)
{
    // First: locked, although it holds an authority coin; second: unlocked without one.
    std::shared_ptr<CWallet> locked{fx.MakeWallet("locked")};
    locked->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    std::shared_ptr<CWallet> coinless{fx.MakeWallet("coinless")};
    coinless->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    {
        std::lock_guard lock{locked->cs_wallet};
        locked->m_last_block_processed = tip->GetBlockHash();
        locked->m_last_block_processed_height = HEIGHT;
    }
    {
        std::lock_guard lock{coinless->cs_wallet};
        coinless->m_last_block_processed = tip->GetBlockHash();
        coinless->m_last_block_processed_height = HEIGHT;
    }
    ASSERT_TRUE(locked->EncryptWallet(SecureString{"passphrase"}));
    ASSERT_TRUE(locked->IsEncryptedAndLocked());
    Load(locked);
    Load(coinless);
    Load(wallet);
    const COutPoint coin{Fund({50 * COIN}, legacy_script).front()};
    wallet->fBroadcastTransactions = true;

    const std::string txid{Send()};
    EXPECT_TRUE(pool->exists(Txid::FromUint256(*uint256::FromHex(txid))));
    EXPECT_EQ(InputsOf(txid), (std::set<COutPoint>{coin}));
    std::lock_guard lock{locked->cs_wallet};
    EXPECT_TRUE(locked->mapWallet.empty());
}

TEST_F(ZLTMBuilderTest, NothingIsBuiltForAnAuthorityTextThatIsNoKeyHash)
{
    Load(wallet);
    FundOne(50 * COIN);
    Fund({50 * COIN}, witness_script);
    const std::string p2sh{EncodeDestination(ScriptHash{CScript{} << OP_TRUE})};
    const std::string taproot{EncodeDestination(WitnessV1Taproot{XOnlyPubKey{authority_key.GetPubKey()}})};
    for (const std::string& text : {p2sh, taproot, std::string{"x"}}) {
        UseAuthority(text);
        const size_t records{[&] {
            std::lock_guard lock{wallet->cs_wallet};
            return wallet->mapWallet.size();
        }()};
        EXPECT_EQ(RPCErrorText([&] { Send(); }),
                  "-4: No unlocked wallet with authority address UTXOs found. Load the authority wallet (with private key for " + text +
                      ") and ensure it has ZLT for fees.");
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->mapWallet.size(), records) << text;
    }
}

enum class PoolRefusal { POOLED_RIVAL, SPENT_IN_CHAIN, PARENT_UNKNOWN };

class ZLTMBuilderRefusalTest : public ZLTMBuilderTest, public ::testing::WithParamInterface<PoolRefusal>
{
};

TEST_P(ZLTMBuilderRefusalTest, ARefusalAbandonsTheRecordWhateverItsReason)
{
    Load(wallet);
    wallet->fBroadcastTransactions = true;
    const PoolRefusal refusal{GetParam()};
    const bool conflict{refusal != PoolRefusal::PARENT_UNKNOWN};
    // A pooled parent this pool never saw: its coin is missing, yet no block holds it spent.
    const COutPoint coin{conflict ? Fund({50 * COIN}, legacy_script).front() : Receive(witness_script, TxStateInMempool{}, 0xb1)};
    CTransactionRef built;
    std::string reason;
    bool lock_held{false};
    g_zltm_built_hook = [&](const CTransactionRef& tx) {
        lock_held = wallet->cs_wallet.IsHeldByCurrentThread();
        if (refusal == PoolRefusal::POOLED_RIVAL) SpendInPool(coin);
        if (refusal == PoolRefusal::SPENT_IN_CHAIN) SpendInChain(coin);
        built = tx;
        reason = TestAccept(tx).m_validation_state.ToString();
    };

    const UniValue error{RPCErrorOf([&] { Send(); })};
    ASSERT_TRUE(built);
    EXPECT_TRUE(lock_held) << "a concurrent payment could take the coins between the funding and the commit";
    EXPECT_EQ(InputsOf(built->GetHash().ToString()), (std::set<COutPoint>{coin}));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(error["code"].GetInt<int>(), RPC_VERIFY_REJECTED);
    EXPECT_EQ(error["message"].GetStr(),
              conflict ? reason : "ZLTM transaction " + built->GetHash().ToString() + " was not accepted to the mempool (see debug.log)");
    EXPECT_FALSE(pool->exists(built->GetHash()));
    std::lock_guard lock{wallet->cs_wallet};
    const CWalletTx* record{wallet->GetWalletTx(built->GetHash())};
    ASSERT_NE(record, nullptr);
    // A refused registry transaction is never made, so its coin counts again: also where a later
    // block could let the pool take it, as the caller was told it failed.
    EXPECT_TRUE(record->isAbandoned());
    EXPECT_FALSE(wallet->IsOutpointSpent(coin));
}

INSTANTIATE_TEST_SUITE_P(Refusals, ZLTMBuilderRefusalTest,
                         ::testing::Values(PoolRefusal::POOLED_RIVAL, PoolRefusal::SPENT_IN_CHAIN, PoolRefusal::PARENT_UNKNOWN),
                         [](const ::testing::TestParamInfo<PoolRefusal>& param_info) {
                             switch (param_info.param) {
                             case PoolRefusal::POOLED_RIVAL: return std::string{"PooledRival"};
                             case PoolRefusal::SPENT_IN_CHAIN: return std::string{"SpentInChain"};
                             case PoolRefusal::PARENT_UNKNOWN: return std::string{"ParentUnknownToThePool"};
                             }
                             return std::string{"Unknown"};
                         });

} // namespace
} // namespace wallet
