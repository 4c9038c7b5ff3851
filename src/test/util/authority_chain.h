// A regtest chain for registry tests: the active-miner rule applies from REGISTRY_HEIGHT, the miner
// authority is a P2WPKH key (as -testminerauthority sets it) and sends registry transactions from a
// coinbase coin that is mature in the next block; the tip starts at REGISTRY_HEIGHT - 2. Blocks
// connect against the registry store given. Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_AUTHORITY_CHAIN_H
#define ZELTAR_TEST_UTIL_AUTHORITY_CHAIN_H

#include <addresstype.h>
#include <hash.h>
#include <key_io.h>
#include <minerregistryview.h>
#include <test/script/raw_signer.h>
#include <test/util/connect_fixture.h>
#include <test/util/test_chain.h>

#include <string>
#include <vector>

class AuthorityChain
{
public:
    static constexpr int REGISTRY_HEIGHT{102};

    const RawSigner authority{0x33};
    ConnectFixture fixture;

    explicit AuthorityChain(MinerRegistryStore* registry, const TestChain::AdjustOptions& adjust = {})
        : fixture{[registry, adjust](ChainstateManager::Options& options) {
                      options.miner_registry = registry;
                      if (adjust) adjust(options);
                  },
                  Options()}
    {
        m_coin = CoinbaseOutput(fixture.Advance(1, PayToWitnessKeyHash(authority.PubKey()))[0]);
        fixture.Advance(REGISTRY_HEIGHT - 3);
    }

    /** The authority's transaction: the registry output first, the change back to the authority. */
    CMutableTransaction Send(const CScript& registry_script)
    {
        const CMutableTransaction tx{TestChain::SpendP2wpkh(authority, {m_coin}, m_coin_value,
                                                            {CTxOut{0, registry_script}, CTxOut{m_coin_value - COIN, PayToWitnessKeyHash(authority.PubKey())}})};
        m_coin = COutPoint{tx.GetHash(), 1};
        m_coin_value -= COIN;
        return tx;
    }

    /** Mines a block on the tip paying `payout`; connected (the tip advances) unless `trial`. */
    BlockValidationState Mine(const std::vector<CMutableTransaction>& txs, const CScript& payout, bool trial = false)
    {
        const CBlock block{fixture.chain.MakeBlock(fixture.tip, txs, payout)};
        if (!trial) return fixture.Connect(block);
        CCoinsViewCache scratch{&fixture.view};
        return fixture.Connect(block, false, &scratch);
    }

    /** The regtest P2PKH and P2WPKH texts of a key hash. */
    std::string LegacyAddress(const uint160& key_hash) const { return EncodeDestination(PKHash{key_hash}, fixture.chain.params()); }
    std::string WitnessAddress(const uint160& key_hash) const { return EncodeDestination(WitnessV0KeyHash{key_hash}, fixture.chain.params()); }

private:
    COutPoint m_coin;
    CAmount m_coin_value{50 * COIN};

    CChainParams::RegTestOptions Options() const
    {
        CChainParams::RegTestOptions options;
        options.minerRegistryHeight = REGISTRY_HEIGHT;
        options.minerAuthority = EncodeDestination(WitnessV0KeyHash{Hash160(authority.PubKey())}, *CChainParams::RegTest({}));
        return options;
    }
};

#endif // ZELTAR_TEST_UTIL_AUTHORITY_CHAIN_H
