#include <minerregistry.h>

#include <addresstype.h>
#include <chain.h>
#include <chainparams.h>
#include <hash.h>
#include <key_io.h>
#include <test/script/raw_signer.h>
#include <test/util/connect_fixture.h>
#include <test/util/raw_leveldb.h>
#include <test/util/test_chain.h>
#include <test/util/zltm_fixture.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <string>

namespace {
constexpr int REGISTRY_HEIGHT{102};

/** A regtest chain with the registry database from REGISTRY_HEIGHT on and an authority whose coin is mature at it. */
struct RegistryChain {
    const RawSigner authority{0x33};
    ConnectFixture fixture{ChangedRegTest([this](CChainParams& params) {
                               params.consensus.MinerRegistryHeight = REGISTRY_HEIGHT;
                               params.consensus.minerAuthorityAddress = EncodeDestination(WitnessV0KeyHash{Hash160(authority.PubKey())}, params);
                           }),
                           {}, /*with_registry=*/true};
    CBlock funding;

    RegistryChain()
    {
        SelectChainParams(ChainType::REGTEST);
        funding = fixture.Advance(1, PayToWitnessKeyHash(authority.PubKey()))[0];
        fixture.Advance(REGISTRY_HEIGHT - 2);
    }

    CMinerRegistryDB& db() { return fixture.registry->disk.db(); }
    std::string Address(unsigned char fill) const { return EncodeDestination(WitnessV0KeyHash{FilledKeyHash(fill)}, fixture.chain.params()); }
    static CScript Script(unsigned char fill) { return GetScriptForDestination(WitnessV0KeyHash{FilledKeyHash(fill)}); }
};

CMinerRecord Record(const std::string& address, MinerStatus status)
{
    CMinerRecord record;
    record.address = address;
    record.status = static_cast<uint8_t>(status);
    return record;
}
} // namespace

TEST(MinerRegistryDBInBlocks, ARegistrationIsNoApprovalAndASuspensionOfItChangesNothing)
{
    RegistryChain chain;
    ConnectFixture& fixture{chain.fixture};
    const CMinerRecord registration{Record(chain.Address(0x51), MinerStatus::PENDING)};
    ASSERT_TRUE(chain.db().StoreMiner(registration));

    CCoinsViewCache scratch{&fixture.view};
    const BlockValidationState refused{fixture.Connect(fixture.chain.MakeBlock(fixture.tip, {}, RegistryChain::Script(0x51)), false, &scratch)};
    EXPECT_EQ(refused.GetRejectReason(), "miner-not-permitted");

    // An approved miner mines a block that suspends the registered address on chain.
    MinerRegistryOverlay approve{chain.db()};
    approve.StoreMiner(Record(chain.Address(0x52), MinerStatus::APPROVED));
    const uint256 tip_hash{fixture.tip->GetBlockHash()};
    ASSERT_TRUE(chain.db().DisconnectBlock(tip_hash, fixture.tip->pprev->GetBlockHash()));
    ASSERT_TRUE(chain.db().CommitBlock(approve.Changes(), approve.Undo(), tip_hash, fixture.tip->pprev->GetBlockHash()));
    const CMutableTransaction suspension{TestChain::SpendP2wpkh(chain.authority, {CoinbaseOutput(chain.funding)}, 50 * COIN,
                                                                {CTxOut{0, ZLTMScript(ZLTM_SUSPEND, FilledKeyHash(0x51), 4'000'000'000)},
                                                                 CTxOut{49 * COIN, PayToWitnessKeyHash(chain.authority.PubKey())}})};
    ASSERT_TRUE(fixture.Connect(fixture.chain.MakeBlock(fixture.tip, {suspension}, RegistryChain::Script(0x52))).IsValid());
    EXPECT_FALSE(chain.db().GetMiner(registration.address));
    EXPECT_EQ(chain.db().LookupMiner(registration.address), registration);

    // The same suspension of the approved miner does take effect.
    const CMutableTransaction effective{TestChain::SpendP2wpkh(chain.authority, {COutPoint{suspension.GetHash(), 1}}, 49 * COIN,
                                                               {CTxOut{0, ZLTMScript(ZLTM_SUSPEND, FilledKeyHash(0x52), 4'000'000'000)},
                                                                CTxOut{48 * COIN, TestChain::AnyoneCanSpendScript()}})};
    ASSERT_TRUE(fixture.Connect(fixture.chain.MakeBlock(fixture.tip, {effective}, RegistryChain::Script(0x52))).IsValid());
    EXPECT_EQ(chain.db().GetMiner(chain.Address(0x52))->status, uint8_t(MinerStatus::SUSPENDED));
}

TEST(MinerRegistryDBInBlocks, ADamagedRecordOfTheMinerIsAFatalErrorNotAnInvalidBlock)
{
    RegistryChain chain;
    ConnectFixture& fixture{chain.fixture};
    // The approved record of the paid miner, cut by one byte on disk.
    const std::string address{chain.Address(0x53)};
    MinerRegistryOverlay approve{chain.db()};
    approve.StoreMiner(Record(address, MinerStatus::APPROVED));
    const uint256 tip_hash{fixture.tip->GetBlockHash()}, parent_hash{fixture.tip->pprev->GetBlockHash()};
    ASSERT_TRUE(chain.db().DisconnectBlock(tip_hash, parent_hash));
    ASSERT_TRUE(chain.db().CommitBlock(approve.Changes(), approve.Undo(), tip_hash, parent_hash));
    DataStream key;
    key << std::pair<uint8_t, std::string>{uint8_t{'M'}, address};
    const std::string key_bytes{reinterpret_cast<const char*>(key.data()), key.size()};
    std::string value{fixture.registry->Raw().at(key_bytes)};
    value.pop_back();
    fixture.registry->disk.Close();
    ASSERT_TRUE(OpenRaw(fixture.registry->disk.path())->Put({}, key_bytes, value).ok());
    fixture.registry->disk.Reopen();

    const CBlock block{fixture.chain.MakeBlock(fixture.tip, {}, RegistryChain::Script(0x53))};
    const BlockValidationState state{fixture.Connect(block)};
    EXPECT_TRUE(state.IsError()) << state.ToString();
    EXPECT_NE(state.GetRejectReason(), "miner-not-permitted");
    ASSERT_EQ(fixture.chain.notifications().FatalErrors().size(), 1U);
    EXPECT_NE(fixture.chain.notifications().FatalErrors()[0].find("System error while connecting block"), std::string::npos);
    EXPECT_FALSE(fixture.chain.Lookup(block.GetHash())->nStatus & BLOCK_FAILED_VALID);
}
