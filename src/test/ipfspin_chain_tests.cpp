// The pin service under real block connection: a daemon that never answers must not slow the chain.
#include <ipfspin.h>

#include <ipfsapi.h>
#include <ipfscid.h>
#include <test/util/activation_fixture.h>
#include <test/util/commitment_payloads.h>
#include <test/util/fake_kubo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int ANCHOR_BLOCKS{50};
constexpr int ANCHORS_PER_BLOCK{16};

class IPFSPinChainTest : public ActivationTest
{
protected:
    /** 100 blocks, so the first coinbases can be spent; their coinbase txids in height order. */
    std::vector<Txid> MatureCoinbases()
    {
        ServeQueue();
        std::vector<Txid> coinbases;
        const CBlockIndex* parent{Tip()};
        for (int i = 0; i < 100; ++i) {
            const CBlock block{chain.MakeBlock(parent)};
            coinbases.push_back(block.vtx[0]->GetHash());
            parent = chain.Receive(block);
        }
        Activate();
        return coinbases;
    }

    /** A block that splits one coinbase into 16 coins, each spent by a transaction carrying a public site anchor. */
    CBlock AnchorBlock(const CBlockIndex* parent, const Txid& coinbase, unsigned first_number, std::vector<std::string>& cids)
    {
        // The large fee keeps the fixed 50-coin coinbase valid past the halving at height 150.
        CMutableTransaction split{TestChain::SpendAnyoneCanSpend(COutPoint{coinbase, 0}, COIN)};
        split.vout.assign(ANCHORS_PER_BLOCK, CTxOut{COIN, TestChain::AnyoneCanSpendScript()});
        const Txid split_id{CTransaction{split}.GetHash()};
        std::vector<CMutableTransaction> txs{split};
        for (uint32_t i = 0; i < ANCHORS_PER_BLOCK; ++i) {
            std::vector<unsigned char> cid(34, 0x41);
            cid[0] = 0x12;
            cid[1] = 0x20;
            cid[2] = static_cast<unsigned char>((first_number + i) >> 8);
            cid[3] = static_cast<unsigned char>(first_number + i);
            std::vector<unsigned char> payload{commitment_test::Tagged("zltS", 4 + cid.size())};
            std::copy(cid.begin(), cid.end(), payload.begin() + 4);
            CMutableTransaction anchor{TestChain::SpendAnyoneCanSpend(COutPoint{split_id, i}, COIN)};
            anchor.vout.emplace_back(0, commitment_test::OpReturn(payload));
            txs.push_back(anchor);
            cids.push_back(CidBytesToText(cid));
        }
        return chain.MakeBlock(parent, txs);
    }
};

} // namespace

TEST_F(IPFSPinChainTest, SilentDaemonNeverHoldsUpBlockConnection)
{
    FakeKubo kubo{[](const std::string&) { return FakeKubo::Hold(); }};
    SetIPFSApiEndpoint("127.0.0.1", kubo.Port(), 8000);
    const std::vector<Txid> coinbases{MatureCoinbases()};
    const auto service{std::make_shared<IPFSPinService>(GetIPFSApiEndpoint(), /*auto_pin_sites=*/true)};
    InstallIPFSPinService(signals, service);

    std::vector<std::string> cids;
    const CBlockIndex* parent{Tip()};
    for (int i = 0; i < ANCHOR_BLOCKS; ++i) parent = chain.Receive(AnchorBlock(parent, coinbases[static_cast<size_t>(i)], static_cast<unsigned>(i * ANCHORS_PER_BLOCK), cids));
    Activate();
    signals.SyncWithValidationInterfaceQueue();
    EXPECT_EQ(TipHeight(), 100 + ANCHOR_BLOCKS);
    // Every block is connected and delivered while the daemon still holds the first request.
    ASSERT_TRUE(kubo.WaitForRequests(1));
    EXPECT_EQ(kubo.Targets().size(), 1U);

    kubo.SetRule([](const std::string&) { return FakeKubo::Ok(); });
    kubo.Release();
    service->WaitUntilIdle();
    EXPECT_EQ(kubo.PinnedArgs(), cids);
    StopIPFSPinService(signals);
}
