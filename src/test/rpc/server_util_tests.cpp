// The node-context accessors: a missing component gives its fixed error, a present one is returned.
// Components are stand-in addresses: the accessors only test and pass on the pointers.
#include <rpc/server_util.h>

#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <common/args.h>
#include <interfaces/mining.h>
#include <kernel/chainparams.h>
#include <net_node.h>
#include <net_processing.h>
#include <node/context.h>
#include <policy/fees/block_policy_estimator.h>
#include <pow.h>
#include <test/util/blocktree.h>
#include <test/util/chain_params.h>
#include <test/util/mock_time.h>
#include <test/util/rpc_error.h>
#include <txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <string>
#include <vector>

namespace {

/** Stand-ins are not objects: the owning members must not delete them. */
void ForgetStandIns(node::NodeContext& node)
{
    (void)node.mempool.release();
    (void)node.chainman.release();
    (void)node.fee_estimator.release();
    (void)node.mining_interface.release();
    (void)node.banman.release();
    (void)node.addrman.release();
    (void)node.connman.release();
    (void)node.peerman.release();
}

// No T is ever constructed here. The pointer may be stored, compared and passed on, but not used
// as an object, and the vector must keep its size while the pointer is in use.
template <typename T>
T* StandIn(std::vector<unsigned char>& storage)
{
    return reinterpret_cast<T*>(storage.data());
}

TEST(NodeContextAccessors, MissingComponentsGiveTheirErrors)
{
    // Each case fills one component and names the accessor for it. Returning the address as const
    // void* lets accessors of different types share one table.
    struct Case {
        std::string label;
        std::function<void(node::NodeContext&, std::vector<unsigned char>&)> provide;
        std::function<const void*(const node::NodeContext&)> ensure;
        std::string missing_error;
    };
    // Shared by the connman and peerman cases, which report a missing component with the same
    // words.
    const std::string p2p_error{"-31: Error: Peer-to-peer functionality missing or disabled"};
    const std::vector<Case> cases{
        {"mempool", [](auto& n, auto& s) { n.mempool.reset(StandIn<CTxMemPool>(s)); }, [](const auto& n) -> const void* { return &EnsureNodeMempool(n); },
         "-33: Mempool disabled or instance not found"},
        {"banman", [](auto& n, auto& s) { n.banman.reset(StandIn<BanMan>(s)); }, [](const auto& n) -> const void* { return &EnsureNodeBanman(n); },
         "-20: Error: Ban database not loaded"},
        {"args", [](auto& n, auto&) { n.args = &globalArgs; }, [](const auto& n) -> const void* { return &EnsureNodeArgs(n); },
         "-32603: Node args not found"},
        {"chainman", [](auto& n, auto& s) { n.chainman.reset(StandIn<ChainstateManager>(s)); },
         [](const auto& n) -> const void* { return &EnsureNodeChainman(n); }, "-32603: Node chainman not found"},
        {"fee estimator", [](auto& n, auto& s) { n.fee_estimator.reset(StandIn<CBlockPolicyEstimator>(s)); },
         [](const auto& n) -> const void* { return &EnsureNodeFeeEstimator(n); }, "-32603: Fee estimation disabled"},
        {"mining", [](auto& n, auto& s) { n.mining_interface.reset(StandIn<interfaces::Mining>(s)); }, [](const auto& n) -> const void* { return &EnsureNodeMining(n); },
         "-32603: Node miner not found"},
        {"addrman", [](auto& n, auto& s) { n.addrman.reset(StandIn<AddrMan>(s)); }, [](const auto& n) -> const void* { return &EnsureNodeAddrman(n); },
         "-31: Error: Address manager functionality missing or disabled"},
        {"connman", [](auto& n, auto& s) { n.connman.reset(StandIn<CConnman>(s)); }, [](const auto& n) -> const void* { return &EnsureNodeConnman(n); },
         p2p_error},
        {"peerman", [](auto& n, auto& s) { n.peerman.reset(StandIn<PeerManager>(s)); }, [](const auto& n) -> const void* { return &EnsureNodePeerman(n); },
         p2p_error},
    };
    for (const Case& c : cases) {
        // A new node for each case means that no other component is set when the accessor is
        // tried.
        node::NodeContext node;
        EXPECT_EQ(RPCErrorText([&] { c.ensure(node); }), c.missing_error) << c.label;
        std::vector<unsigned char> storage(64);
        c.provide(node, storage);
        // The args member is a plain pointer set to the real globalArgs, so its case expects that
        // address and not the storage.
        const void* expected{c.label == "args" ? static_cast<const void*>(&globalArgs) : storage.data()};
        EXPECT_EQ(c.ensure(node), expected) << c.label;
        ForgetStandIns(node);
    }
}

TEST(NodeContextAccessors, RequestContextMustHoldANodeContextPointer)
{
    node::NodeContext node;
    std::vector<unsigned char> storage(64);
    node.mempool.reset(StandIn<CTxMemPool>(storage));
    node.args = &globalArgs;
    const std::string not_found{"-32603: Node context not found"};
    // std::any_cast matches the exact type, so a reference wrapper, a pointer to const and an int
    // are all refused. The null pointer has the right type and is refused for its value.
    const std::vector<std::any> bad{std::any{}, std::any{std::ref(node)}, std::any{static_cast<node::NodeContext*>(nullptr)},
                                    std::any{static_cast<const node::NodeContext*>(&node)}, std::any{42}};
    for (const std::any& context : bad) {
        EXPECT_EQ(RPCErrorText([&] { EnsureAnyNodeContext(context); }), not_found);
        // The mempool is set on this node, yet the error is about the context, because the context
        // is checked before any component.
        EXPECT_EQ(RPCErrorText([&] { EnsureAnyNodeMempool(context); }), not_found);
        EXPECT_EQ(RPCErrorText([&] { EnsureAnyNodeChainman(context); }), not_found);
    }
    // &node is a non-const pointer, which is the one form the accessors accept.
    const std::any good{&node};
    EXPECT_EQ(&EnsureAnyNodeContext(good), &node);
    EXPECT_EQ(static_cast<void*>(&EnsureAnyNodeMempool(good)), storage.data());
    EXPECT_EQ(&EnsureAnyNodeArgs(good), &globalArgs);
    // Once the context is found, a component that was not set gives its own error, the same one as
    // in the table above.
    EXPECT_EQ(RPCErrorText([&] { EnsureAnyNodeBanman(good); }), "-20: Error: Ban database not loaded");
    EXPECT_EQ(RPCErrorText([&] { EnsureAnyNodeChainman(good); }), "-32603: Node chainman not found");
    EXPECT_EQ(RPCErrorText([&] { EnsureAnyNodeFeeEstimator(good); }), "-32603: Fee estimation disabled");
    EXPECT_EQ(RPCErrorText([&] { EnsureAnyNodeAddrman(good); }), "-31: Error: Address manager functionality missing or disabled");
    ForgetStandIns(node);
}

TEST(NextBlockIndex, EmptyBlockOnTheTip)
{
    const auto params{BuildChainParams(ChainType::REGTEST)};
    const Consensus::Params& consensus{params->consensus};
    TestBlockTree tree{128};
    // Starting from nothing, 101 blocks take the heights 0 to 100, so the block to be prepared has
    // height 101.
    CBlockIndex* tip{tree.Extend(nullptr, 101)};
    ASSERT_EQ(tip->nHeight, 100);
    // A block time has to be later than the median time of the blocks before it, so the least
    // allowed value is one second above that.
    const int64_t minimum_time{tip->GetMedianTimePast() + 1};

    // The clock decides the time unless it lies before the least time the chain allows.
    for (const int64_t now : {minimum_time + 5'000, minimum_time - 5'000}) {
        // Lives for one pass, so each pass runs under its own fixed clock.
        MockTimeScope clock{std::chrono::seconds{now}};
        CBlockIndex next;
        // The version and the chain work get arbitrary values that must come back unchanged. The
        // nonce starts at 99 so that its reset to 0 can be seen.
        next.nVersion = 7;
        next.nChainWork = arith_uint256{12345};
        next.nNonce = 99;
        PrepareNextBlockIndex(*tip, consensus, next);

        EXPECT_EQ(next.pprev, tip);
        EXPECT_EQ(next.nHeight, 101);
        EXPECT_EQ(next.nNonce, 0u);
        // With the clock 5,000 seconds past the minimum the clock is used, and with it 5,000
        // seconds before, the minimum is used.
        EXPECT_EQ(int64_t{next.nTime}, std::max(now, minimum_time));
        CBlockHeader header{};
        header.hashPrevBlock = tip->GetBlockHash();
        header.nTime = next.nTime;
        // The expected target is worked out from a header with the same parent and the time
        // already chosen, so nBits has to agree with the final nTime and not with the raw clock.
        EXPECT_EQ(next.nBits, NextWorkRequired(tip, header, consensus));
        EXPECT_EQ(next.nVersion, 7);
        EXPECT_EQ(next.nChainWork, arith_uint256{12345});
    }
}

} // namespace

