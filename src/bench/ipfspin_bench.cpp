/*
 * Measures how long IPFSPinService::BlockConnected keeps its caller busy on a large block with
 * many OP_RETURN payloads. AnchorHeavyBlock builds the block once before timing, with Numbered
 * supplying a distinct content id per payload, and each round hands over the same block and index
 * entry. The service reaches the fake daemon through the endpoint, so daemon, endpoint and block
 * are set up before it.
 */
#include <ipfspin.h>

#include <chain.h>
#include <ipfsapi.h>
#include <ipfscommit.h>
#include <primitives/block.h>
#include <script/script.h>
#include <test/util/fake_kubo.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr int BLOCK_TXS{4000};

// Needs a size of at least 4, as the first four bytes are overwritten. The number fills two of
// them, so 3960 (0x0F78) gives 0x0F, 0x78, and values up to 65,535 stay distinct.
std::vector<unsigned char> Numbered(unsigned char tag, unsigned number, size_t size)
{
    std::vector<unsigned char> bytes(size, tag);
    bytes[0] = 0x12;
    bytes[1] = 0x20;
    bytes[2] = static_cast<unsigned char>(number >> 8);
    bytes[3] = static_cast<unsigned char>(number);
    return bytes;
}

/** 4,000 transactions: every 40th carries a zlt3 commitment (100), every 250th a public site anchor (16). */
std::shared_ptr<const CBlock> AnchorHeavyBlock()
{
    auto block{std::make_shared<CBlock>()};
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript() << 1);
    coinbase.vout.emplace_back(50, CScript() << OP_TRUE);
    block->vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    const otp::PadID pad_id{9, 9, 9, 9, 9, 9, 9, 9};
    for (unsigned i = 1; i < BLOCK_TXS; ++i) {
        // A non-zero hash keeps the prevout from being null, which would mark a coinbase input.
        uint256 spent;
        *spent.begin() = 0x55;
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(spent), i});
        tx.vout.emplace_back(1000, CScript() << OP_0 << std::vector<unsigned char>(20, 0x42));
        if (i % 40 == 0) {
            const std::vector<unsigned char> script{BuildZlt3CommitScript(IPFS_FLAG_ENCRYPTED, pad_id, Numbered(0x17, i, 34))};
            tx.vout.emplace_back(0, CScript(script.data(), script.data() + script.size()));
        }
        if (i % 250 == 0) {
            const std::vector<unsigned char> cid{Numbered(0x29, i, 34)};
            std::vector<unsigned char> payload(4 + cid.size());
            std::copy_n("zltS", 4, payload.begin());
            std::copy(cid.begin(), cid.end(), payload.begin() + 4);
            tx.vout.emplace_back(0, CScript() << OP_RETURN << payload);
        }
        block->vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    return block;
}

// What the delivering thread spends on one block while the daemon never answers: parsing and queuing only.
void IPFSPinBlockConnectedSilentDaemon(benchmark::State& state)
{
    FakeKubo kubo{[](const std::string&) { return FakeKubo::Hold(); }};
    const IPFSApiEndpoint endpoint{.host = "127.0.0.1", .port = kubo.Port(), .timeout_ms = 8000};
    const auto block{AnchorHeavyBlock()};
    CBlockIndex entry;
    {
        // The inner scope destroys the service before the endpoint it points to and before kubo.
        // Release runs while the service still exists, so its destructor starts after the held
        // answers are let go.
        IPFSPinService service{&endpoint, /*auto_pin_sites=*/true};
        for (auto _ : state) service.BlockConnected(kernel::ChainstateRole{}, block, &entry);
        kubo.Release();
    }
}
// 116 jobs per block: 80 blocks stay within the 10,000-job queue, so nothing is dropped.
BENCHMARK(IPFSPinBlockConnectedSilentDaemon)->Unit(benchmark::kMicrosecond)->Iterations(80);

} // namespace
