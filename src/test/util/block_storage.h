// Block storage fixtures for tests: a notifications object that records the fatal and flush errors
// it receives, blocks that pass regtest proof of work with a chosen serialized size, and a block
// manager over a temporary blocks directory with an in-memory block tree. Test-only; the recorder
// locks, so writer threads may report while a test reads.
#ifndef ZELTAR_TEST_UTIL_BLOCK_STORAGE_H
#define ZELTAR_TEST_UTIL_BLOCK_STORAGE_H

#include <consensus/merkle.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <test/util/file_helpers.h>
#include <tx_ser_params.h>
#include <util/signalinterrupt.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class RecordingNotifications : public kernel::Notifications
{
public:
    void flushError(const bilingual_str& message) override
    {
        std::lock_guard lock{m_mutex};
        m_flush_errors.push_back(message.original);
    }
    void fatalError(const bilingual_str& message) override
    {
        std::lock_guard lock{m_mutex};
        m_fatal_errors.push_back(message.original);
    }
    std::vector<std::string> FlushErrors() const
    {
        std::lock_guard lock{m_mutex};
        return m_flush_errors;
    }
    std::vector<std::string> FatalErrors() const
    {
        std::lock_guard lock{m_mutex};
        return m_fatal_errors;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_flush_errors;
    std::vector<std::string> m_fatal_errors;
};

/**
 * A block of exactly serialized_size bytes (with witness form) that passes proof of work at the
 * regtest limit: one coinbase whose output script pads it; tag makes blocks of equal size distinct.
 */
inline CBlock MakeTestBlock(const Consensus::Params& consensus, uint32_t time, size_t serialized_size, uint32_t tag = 0)
{
    CBlock block;
    block.nVersion = 1;
    block.nTime = time;
    block.nBits = 0x207fffff;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript() << static_cast<int64_t>(tag));
    coinbase.vout.emplace_back(50, CScript());
    block.vtx = {MakeTransactionRef(coinbase)};
    const size_t bare_size{GetSerializeSize(TX_SER_WITH_WITNESS(block))};
    if (serialized_size < bare_size) throw std::invalid_argument("test block too small");
    // The script's length prefix grows with it; shrink the padding until the total fits.
    size_t padding{serialized_size - bare_size};
    while (padding > 0 && padding + GetCompactSizeLength(padding) - 1 + bare_size > serialized_size) --padding;
    const std::vector<unsigned char> pad(padding, 0x6a);
    coinbase.vout[0].scriptPubKey.assign(pad.begin(), pad.end());
    block.vtx = {MakeTransactionRef(coinbase)};
    if (GetSerializeSize(TX_SER_WITH_WITNESS(block)) != serialized_size) throw std::invalid_argument("test block size not reachable");
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    while (!CheckProofOfWork(block.GetHash(), block.nBits, consensus)) ++block.nNonce;
    return block;
}

/** A block manager over a fresh temporary blocks directory; Reset rebuilds it with changed options. */
class TestBlockStorage
{
public:
    explicit TestBlockStorage(const CChainParams& params) : m_params{params} {}

    node::BlockManager::Options MakeOptions() const
    {
        return node::BlockManager::Options{
            .chain_params = m_params,
            .blocks_xor = true,
            .prune_target_bytes = 0,
            .fast_prune = false,
            .blocks_dir = m_dir.path(),
            .notifications = const_cast<RecordingNotifications&>(m_notifications),
            .block_tree_params = DBParams{.path = "index", .cache_size = 1 << 20, .in_memory = true},
        };
    }
    node::BlockManager& Reset(const node::BlockManager::Options& options)
    {
        m_manager.reset();
        m_manager = std::make_unique<node::BlockManager>(m_interrupt, options);
        return *m_manager;
    }
    node::BlockManager& manager() { return *m_manager; }
    const fs::path& dir() const { return m_dir.path(); }
    RecordingNotifications& notifications() { return m_notifications; }
    util::SignalInterrupt& interrupt() { return m_interrupt; }

private:
    const CChainParams& m_params;
    TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    RecordingNotifications m_notifications;
    std::unique_ptr<node::BlockManager> m_manager;
};

#endif // ZELTAR_TEST_UTIL_BLOCK_STORAGE_H
