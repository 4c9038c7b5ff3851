// signrawtransactionwithkey against a node context whose coins the test places itself: coins put
// straight into the chain's coin view, and a pool transaction that creates one coin and spends
// another. The functional test covers the coins of real blocks.
#include <rpc/rawtransaction.h>

#include <addresstype.h>
#include <chainparams.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <test/util/lent_node_context.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <test/util/test_chain.h>
#include <test/util/txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// The key of secret 1 on the regression-test network.
const std::string SECRET_ONE_WIF{"cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA"};

COutPoint MadeUpOutpoint(unsigned char fill, uint32_t index)
{
    uint256 hash;
    std::fill(hash.begin(), hash.end(), fill);
    return COutPoint{Txid::FromUint256(hash), index};
}

/**
 * Two coins of the key in the chain's coin view (key hash 50,000, witness key hash 60,000) and a
 * pool transaction that spends the key-hash coin into a witness key-hash output of 40,000.
 */
class SignRawTransactionWithKey : public ::testing::Test
{
protected:
    SignRawTransactionWithKey()
    {
        SelectChainParams(ChainType::REGTEST);
        EXPECT_TRUE(chain.ConnectGenesisToTip());
        key = DecodeSecret(SECRET_ONE_WIF);
        EXPECT_TRUE(key.IsValid());
        key_hash_script = GetScriptForDestination(PKHash{key.GetPubKey()});
        witness_script = GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()});
        {
            std::lock_guard lock{cs_main};
            chain.chainstate().CoinsTip().InsertCoin(chain_key_hash, Coin{CTxOut{50'000, key_hash_script}, 1, false}, false);
            chain.chainstate().CoinsTip().InsertCoin(chain_witness, Coin{CTxOut{60'000, witness_script}, 1, false}, false);
        }
        CMutableTransaction spend;
        spend.vin.emplace_back(chain_key_hash);
        spend.vout.emplace_back(40'000, witness_script);
        pooled = MakeTransactionRef(spend);
        mempool_test::Add(*pool.pool, pooled);
        ctx.Chainman(chain.chainman()).Mempool(*pool.pool);
    }

    static std::string Unsigned(const std::vector<COutPoint>& prevouts)
    {
        CMutableTransaction tx;
        for (const COutPoint& prevout : prevouts) tx.vin.emplace_back(prevout);
        tx.vout.emplace_back(1'000, CScript{} << OP_TRUE);
        return EncodeHexTransaction(CTransaction{tx});
    }

    UniValue Sign(const std::string& hex, const std::string& keys, const std::string& prevtxs = "null", bool with_context = true)
    {
        UniValue params{UniValue::VARR};
        params.PushBack(hex);
        UniValue parsed_keys, parsed_prevtxs;
        EXPECT_TRUE(parsed_keys.Read(keys)) << keys;
        EXPECT_TRUE(parsed_prevtxs.Read(prevtxs)) << prevtxs;
        params.PushBack(parsed_keys);
        params.PushBack(parsed_prevtxs);
        JSONRPCRequest request;
        if (with_context) request.context = &ctx.node;
        request.params = params;
        return signrawtransactionwithkey().HandleRequest(request);
    }

    std::string Prevout(const COutPoint& outpoint, const CScript& script, const std::string& extra = "") const
    {
        return R"({"txid":")" + outpoint.hash.ToString() + R"(","vout":)" + std::to_string(outpoint.n) + R"(,"scriptPubKey":")" +
               HexEncode(script) + "\"" + extra + "}";
    }

    TestChain chain;
    mempool_test::PoolWithSignals pool{{}, /*with_signals=*/false};
    LentNodeContext ctx;
    DocCheckOn doc_check;
    CKey key;
    CScript key_hash_script;
    CScript witness_script;
    const COutPoint chain_key_hash{MadeUpOutpoint(0x11, 0)};
    const COutPoint chain_witness{MadeUpOutpoint(0x22, 3)};
    CTransactionRef pooled;
    const std::string keys{"[\"" + SECRET_ONE_WIF + "\"]"};
};

TEST_F(SignRawTransactionWithKey, PoolOutputsAreFoundAndPoolSpendsHideNoChainCoin)
{
    const COutPoint pool_output{pooled->GetHash(), 0};
    const UniValue signed_all{Sign(Unsigned({pool_output, chain_key_hash, chain_witness}), keys)};
    EXPECT_EQ(signed_all.GetKeys(), (std::vector<std::string>{"hex", "complete"}));
    EXPECT_TRUE(signed_all["complete"].GetBool());
    CMutableTransaction tx;
    ASSERT_TRUE(DecodeHexTransaction(tx, signed_all["hex"].GetStr(), false, true));
    // The pool's output and the chain's witness coin are witness spends, the key-hash coin is not.
    EXPECT_EQ(tx.vin[0].scriptWitness.stack.size(), 2U);
    EXPECT_TRUE(tx.vin[1].scriptWitness.IsNull());
    EXPECT_FALSE(tx.vin[1].scriptSig.empty());
    EXPECT_EQ(tx.vin[2].scriptWitness.stack.size(), 2U);

    const COutPoint nowhere{MadeUpOutpoint(0x33, 0)};
    const UniValue partly{Sign(Unsigned({pool_output, nowhere}), keys)};
    EXPECT_FALSE(partly["complete"].GetBool());
    ASSERT_EQ(partly["errors"].Size(), 1U);
    EXPECT_EQ(partly["errors"][0]["txid"].GetStr(), nowhere.hash.ToString());
    EXPECT_EQ(partly["errors"][0]["error"].GetStr(), "Input not found or already spent");

    EXPECT_EQ(RPCErrorText([&] { Sign(Unsigned({pool_output}), keys, "null", /*with_context=*/false); }), "-32603: Node context not found");
}

TEST_F(SignRawTransactionWithKey, CallerPrevoutsMeetTheNodesCoins)
{
    const COutPoint pool_output{pooled->GetHash(), 0};
    const COutPoint unknown{MadeUpOutpoint(0x44, 1)};
    // A coin of the pool or the chain keeps its script; an unknown one takes the caller's.
    for (const COutPoint& known : {pool_output, chain_witness}) {
        EXPECT_EQ(RPCErrorText([&] { Sign(Unsigned({known}), keys, "[" + Prevout(known, key_hash_script, R"(,"amount":1)") + "]"); }),
                  "-22: Previous output scriptPubKey mismatch:\n" + ScriptToAsmText(witness_script) + "\nvs:\n" +
                      ScriptToAsmText(key_hash_script))
            << known.ToString();
    }
    const UniValue fabricated{Sign(Unsigned({unknown}), keys, "[" + Prevout(unknown, witness_script, R"(,"amount":0.0007)") + "]")};
    EXPECT_TRUE(fabricated["complete"].GetBool());
    // Restating a known coin's own script is no mismatch.
    EXPECT_TRUE(Sign(Unsigned({chain_witness}), keys, "[" + Prevout(chain_witness, witness_script, R"(,"amount":0.0006)") + "]")["complete"].GetBool());

    EXPECT_EQ(RPCErrorText([&] { Sign(Unsigned({unknown}), keys, "[" + Prevout(unknown, witness_script) + "]"); }),
              "-3: Missing amount for CTxOut(nValue=21000000.00000000, scriptPubKey=0014751e76e8199196d454941c45d1)");
    // Without "amount" a key-hash input signs all the same: its signature does not commit to it.
    EXPECT_TRUE(Sign(Unsigned({unknown}), keys, "[" + Prevout(unknown, key_hash_script) + "]")["complete"].GetBool());
}

} // namespace
