// The node's miner registry database "minerregistry": the chain-made registry state that block
// connection commits and rewinds block by block, beside the pending records that registrations store,
// and the process-wide holder that start-up opens.
#ifndef ZELTAR_MINERREGISTRY_H
#define ZELTAR_MINERREGISTRY_H

#include <dbwrapper.h>
#include <minerrecord.h>
#include <minerregistryview.h>
#include <uint256.h>
#include <util/fs.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/** Cache of the registry database opened at start-up. */
static constexpr size_t MINER_REGISTRY_CACHE_SIZE{1 << 20};

/** What every registry RPC but the key maker answers while the registry is not open. */
inline constexpr std::string_view MINER_REGISTRY_NOT_INITIALISED{"Miner registry database not initialised"};

/**
 * Chain state ('M' records, 'A' authority, 'Q' post-quantum key, 'B' best block, 'U' per-block undo,
 * 'L' per-block parent) is written only by CommitBlock, DisconnectBlock, ResetChainState and Sync,
 * one batch each. Registrations live apart under 'P' and validation never reads them. A chain-state
 * value that is present but does not decode is damage and throws dbwrapper_error; safe from several
 * threads.
 */
class CMinerRegistryDB : public CDBWrapper, public MinerRegistryStore
{
public:
    CMinerRegistryDB(const fs::path& path, size_t cache_size, bool in_memory);

    std::optional<CMinerRecord> GetMiner(const std::string& address) const override;
    std::optional<MinerAuthorityEntry> GetAuthorityEntry() const override;
    std::optional<MinerPQKeyEntry> GetPQKeyEntry() const override;
    uint256 GetBestBlock() const override;

    bool CommitBlock(const MinerRegistryChanges& changes, const MinerRegistryUndo& undo, const uint256& block_hash,
                     const uint256& parent_hash) override;
    bool DisconnectBlock(const uint256& block_hash, const uint256& parent_hash) override;
    std::optional<MinerRegistryUndo> ReadUndo(const uint256& block_hash) const override;
    std::optional<uint256> ReadParent(const uint256& block_hash) const override;
    /** Leaves the registrations. */
    void ResetChainState() override;
    /** One synced write (of the best block when there is one): LevelDB keeps batches in order, so every earlier one is durable too. */
    void Sync() override;

    /** Stores a registration; false (the first one kept) when the address already has one. */
    bool StoreMiner(const CMinerRecord& record);

    /** The chain record with the registration's kyc_id, display_name and registered_at when both exist; else either one. */
    std::optional<CMinerRecord> LookupMiner(const std::string& address) const;
    /** Every merged record, or those whose effective status now is the filter's low byte (filter >= 0); newest registered_at first. */
    std::vector<CMinerRecord> ListMiners(int filter) const;

    /** Runs right before CommitBlock's batch write, so tests can make the commit fail there. */
    std::function<void()> m_before_commit_write_for_tests;

private:
    /** Makes StoreMiner's existence test and write one step. */
    std::mutex m_store_mutex;

    /** The records under the prefix, undecodable ones skipped; stops at an unreadable key. */
    std::vector<CMinerRecord> ScanRecords(uint8_t prefix) const;
};

/** The process-wide registry; empty until start-up opens it. */
extern std::unique_ptr<CMinerRegistryDB> g_miner_registry;

/** Opens the registry at datadir/"minerregistry" and installs it, closing any earlier one afterwards. */
void InitMinerRegistryDB(const fs::path& datadir, bool in_memory);

/** The open registry, or null. */
CMinerRegistryDB* GetMinerRegistryDB();

/** "ZELTAR-MINER-" + address + ":" + kyc_id + ":" + the number in decimal. */
std::string BuildMinerRegistrationMessage(const std::string& address, const std::string& kyc_id, int64_t timestamp);

/** True exactly when signature is the address's message signature of message; false for an empty address. */
bool VerifyMinerRegistrationSignature(const std::string& address, const std::string& message, const std::string& signature);

#endif // ZELTAR_MINERREGISTRY_H
