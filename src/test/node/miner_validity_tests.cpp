// Templates under the validity test: a failing template throws, and the network's own
// per-transaction block rules keep refused transactions (and a second iso1 transaction) out of
// every template, so that a pool entered without acceptance still gives valid templates.
#include <node/miner.h>

#include <ipfscommit.h>
#include <kernel/network_block_rules.h>
#include <policy/networkrules.h>
#include <test/util/block_assembler.h>
#include <test/util/mempool_accept.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using node::BlockAssembler;
using node_test::AssemblerFixture;

namespace {

/**
 * The network's block rules as far as templates can break them, written from the block rules: zlt3
 * payloads (premature, then faulty), one iso1 transaction per block from the activation height, and
 * the per-byte fee rules that read a zlt3 or iso1 transaction's inputs from the chain before the block.
 */
class TemplateBlockRules : public NetworkBlockRules
{
public:
    bool CheckIPFSCommitmentRules(const CBlock& block, int height, const Consensus::Params& params, std::string& reason) const override
    {
        for (size_t i{1}; i < block.vtx.size(); ++i) {
            std::string fault;
            const bool commitment{ParseZlt3Commitment(*block.vtx[i], fault).has_value()};
            if (height < params.IPFSCommitV2Height && commitment) {
                reason = "ipfs-commit-v3-premature";
                return false;
            }
            if (!fault.empty()) {
                reason = fault;
                return false;
            }
        }
        return true;
    }
    bool CheckISO1BlockRules(const CBlock& block, int height, const Consensus::Params& params, std::string& reason) const override
    {
        if (height < params.IPFSCommitV2Height) return true;
        if (std::count_if(block.vtx.begin(), block.vtx.end(), [](const CTransactionRef& tx) { return CarriesTaggedPayload(*tx, "iso1"); }) > 1) {
            reason = "iso1-multiple-per-block";
            return false;
        }
        return true;
    }
    bool CheckIPFSCommitmentBurns(const CBlock& block, int height, const CChainParams& params, const CCoinsViewCache& view,
                                  std::string& reason) const override
    {
        if (height < params.consensus.IPFSCommitV2Height || params.consensus.IPFSCommitV2BurnPerByte <= 0) return true;
        return InputsInView(block, "zlt3", view, "ipfs-commit-pertx-input-missing", reason);
    }
    bool CheckISO1FeeRule(const CBlock& block, int height, const CChainParams& params, const CCoinsViewCache& view, std::string& reason) const override
    {
        if (height < params.consensus.IPFSCommitV2Height || params.consensus.ISO1FeePerByte <= 0) return true;
        return InputsInView(block, "iso1", view, "iso1-anchor-input-not-found", reason);
    }
    std::unique_ptr<PreparedBlockUpdates> PrepareBlockUpdates(const CBlock&, int, int64_t, const CCoinsViewCache&, const AncestorTest&) const override
    {
        return nullptr;
    }

private:
    static bool InputsInView(const CBlock& block, std::string_view tag, const CCoinsViewCache& view, const char* token, std::string& reason)
    {
        for (size_t i{1}; i < block.vtx.size(); ++i) {
            const CTransaction& tx{*block.vtx[i]};
            if (!CarriesTaggedPayload(tx, tag)) continue;
            for (const CTxIn& in : tx.vin) {
                if (!view.HaveCoin(in.prevout)) {
                    reason = token;
                    return false;
                }
            }
        }
        return true;
    }
};

constexpr CAmount COIN_VALUE{1 * COIN};
constexpr CAmount FEE{1000};

std::vector<unsigned char> Tagged(const std::string& tag, unsigned char flags, size_t body)
{
    std::vector<unsigned char> payload{tag.begin(), tag.end()};
    if (tag == "iso1") payload.push_back(1); // pacs.008
    payload.push_back(flags);
    payload.resize(payload.size() + body, 0x5a);
    return payload;
}

/** "zlt3", encrypted, an 8-byte pad id and a 36-byte encrypted CID. */
const std::vector<unsigned char> ZLT3_VALID{Tagged("zlt3", IPFS_FLAG_ENCRYPTED, 8 + 36)};
/** The same without the encrypted flag, which blocks refuse. */
const std::vector<unsigned char> ZLT3_FAULTY{Tagged("zlt3", 0x00, 8 + 36)};
/** "iso1", pacs.008, encrypted (the field need not be a CID), 34 bytes. */
const std::vector<unsigned char> ISO1_VALID{Tagged("iso1", 0x01, 34)};

struct RulesFixture : AssemblerFixture {
    TemplateBlockRules rules;

    /** With `real_rules` the manager keeps its own network rules object instead of the double. */
    explicit RulesFixture(std::unique_ptr<const CChainParams> params = CChainParams::RegTest({}), bool real_rules = false)
        : AssemblerFixture{20, std::move(params), [this, real_rules](ChainstateManager::Options& options) {
                               if (!real_rules) options.network_block_rules = &rules;
                           }}
    {
    }

    /** Spends `inputs` (worth `in`), paying `fee`; a payload adds an OP_RETURN output carrying it. */
    CTransactionRef Spend(const std::vector<COutPoint>& inputs, CAmount in, const std::vector<unsigned char>& payload = {}, int outputs = 1,
                          CAmount fee = FEE)
    {
        const CAmount each{(in - fee) / outputs};
        CMutableTransaction mtx{mempool_test::SpendAnyone(inputs, std::vector<CAmount>(outputs, each))};
        mtx.vout[0].nValue += in - fee - each * outputs;
        if (!payload.empty()) mtx.vout.emplace_back(0, CScript() << OP_RETURN << payload);
        return MakeTransactionRef(mtx);
    }
    CTransactionRef SpendCoin(const std::vector<unsigned char>& payload = {}) { return Spend({chain.AddCoin(COIN_VALUE)}, COIN_VALUE, payload); }

    /** Into the pool through a change set, without acceptance. */
    void Stage(const std::vector<CTransactionRef>& txs, CAmount fee = FEE) { mempool_test::AddAll(pool, txs, mempool_test::AddArgs{.fee = fee}); }

    std::unique_ptr<node::CBlockTemplate> BuildChecked()
    {
        BlockAssembler::Options options;
        options.check_block_validity = true;
        return Build(options);
    }
};

bool BlockHolds(const CBlock& block, const CTransactionRef& tx)
{
    return std::any_of(block.vtx.begin(), block.vtx.end(), [&](const CTransactionRef& in_block) { return in_block->GetHash() == tx->GetHash(); });
}

size_t CountTagged(const CBlock& block, std::string_view tag)
{
    return static_cast<size_t>(std::count_if(block.vtx.begin(), block.vtx.end(), [&](const CTransactionRef& tx) { return CarriesTaggedPayload(*tx, tag); }));
}

TEST(BlockAssemblerValidity, FailingTemplateThrowsWithTheStateText)
{
    AssemblerFixture fixture{20};
    // A made-up input: the block cannot connect.
    fixture.Add(fixture.maker.Root(), 1000);
    BlockAssembler::Options options;
    options.check_block_validity = true;
    try {
        fixture.Build(options);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}.rfind("TestBlockValidity failed: bad-txns-inputs-missingorspent", 0), 0u) << e.what();
    }
    std::lock_guard lock{fixture.pool.m_pool_mutex};
    EXPECT_FALSE(fixture.pool.m_builder);
}

class BlockAssemblerNetworkRules : public testing::TestWithParam<bool>
{
};

INSTANTIATE_TEST_SUITE_P(DoubleAndRealRules, BlockAssemblerNetworkRules, testing::Bool());

TEST_P(BlockAssemblerNetworkRules, ShippedRegtestKeepsZlt3OutAndOneIso1)
{
    RulesFixture fixture{CChainParams::RegTest({}), GetParam()};
    const std::vector<CTransactionRef> ordinary{fixture.SpendCoin(), fixture.SpendCoin(), fixture.SpendCoin()};
    const CTransactionRef zlt3{fixture.SpendCoin(ZLT3_VALID)};
    const std::vector<CTransactionRef> iso1{fixture.SpendCoin(ISO1_VALID), fixture.SpendCoin(ISO1_VALID)};
    fixture.Stage(ordinary);
    fixture.Stage({zlt3});
    fixture.Stage(iso1);

    const auto block_template{fixture.BuildChecked()};
    const CBlock& block{block_template->block};
    EXPECT_FALSE(BlockHolds(block, zlt3));
    EXPECT_EQ(CountTagged(block, "iso1"), 1u);
    for (const CTransactionRef& tx : ordinary) EXPECT_TRUE(BlockHolds(block, tx));
    EXPECT_EQ(block.vtx.size(), 1 + ordinary.size() + 1);
}

TEST_P(BlockAssemblerNetworkRules, FromTheActivationHeightWithFeesOnRefusedTransactionsStayOut)
{
    RulesFixture fixture{ChangedRegTest([](CChainParams& params) {
                             params.consensus.IPFSCommitV2Height = 0;
                             params.consensus.IPFSCommitV2BurnPerByte = 1;
                             params.consensus.ISO1FeePerByte = 1;
                         }),
                         GetParam()};
    // Each child has a parent of its own that pays more, so that each forms a chunk and a cluster of its own.
    const CTransactionRef zlt3_parent{fixture.Spend({fixture.chain.AddCoin(COIN_VALUE)}, COIN_VALUE, {}, 1, 10 * FEE)};
    const CTransactionRef iso1_parent{fixture.Spend({fixture.chain.AddCoin(COIN_VALUE)}, COIN_VALUE, {}, 1, 10 * FEE)};
    fixture.Stage({zlt3_parent, iso1_parent}, 10 * FEE);
    const CTransactionRef zlt3_child{fixture.Spend({COutPoint{zlt3_parent->GetHash(), 0}}, zlt3_parent->vout[0].nValue, ZLT3_VALID)};
    const CTransactionRef iso1_child{fixture.Spend({COutPoint{iso1_parent->GetHash(), 0}}, iso1_parent->vout[0].nValue, ISO1_VALID)};
    const CTransactionRef zlt3_faulty{fixture.SpendCoin(ZLT3_FAULTY)};
    const CTransactionRef zlt3_alone{fixture.SpendCoin(ZLT3_VALID)};
    const CTransactionRef ordinary{fixture.SpendCoin()};
    fixture.Stage({zlt3_child, iso1_child, zlt3_faulty, zlt3_alone, ordinary});
    // Paying less than the iso1 child, it comes later: it is taken only because the child was refused.
    const CTransactionRef iso1_alone{fixture.Spend({fixture.chain.AddCoin(COIN_VALUE)}, COIN_VALUE, ISO1_VALID, 1, FEE / 2)};
    fixture.Stage({iso1_alone}, FEE / 2);

    const auto block_template{fixture.BuildChecked()};
    const CBlock& block{block_template->block};
    for (const CTransactionRef& out : {zlt3_child, iso1_child, zlt3_faulty}) EXPECT_FALSE(BlockHolds(block, out));
    for (const CTransactionRef& in : {zlt3_parent, iso1_parent, zlt3_alone, iso1_alone, ordinary}) EXPECT_TRUE(BlockHolds(block, in));
}

} // namespace
