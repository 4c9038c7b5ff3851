// The miner registry as chain state: a read view at one block, an in-memory overlay that collects a
// block's changes together with their undo, and the store that commits them block by block.
#ifndef ZELTAR_MINERREGISTRYVIEW_H
#define ZELTAR_MINERREGISTRYVIEW_H

#include <minerrecord.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

/** Length of the post-quantum authority public key. */
static constexpr size_t MINER_PQ_AUTHORITY_KEY_SIZE{64};

/** The 'A' entry: current authority address and the block time of its rotation. */
struct MinerAuthorityEntry {
    std::string address;
    int64_t block_time{0};
    SERIALIZE_METHODS(MinerAuthorityEntry, obj) { READWRITE(obj.address, obj.block_time); }
    friend bool operator==(const MinerAuthorityEntry&, const MinerAuthorityEntry&) = default;
};

/** The 'Q' entry: current post-quantum authority key and the block time of its rotation. */
struct MinerPQKeyEntry {
    std::vector<unsigned char> key;
    int64_t block_time{0};
    SERIALIZE_METHODS(MinerPQKeyEntry, obj) { READWRITE(obj.key, obj.block_time); }
    friend bool operator==(const MinerPQKeyEntry&, const MinerPQKeyEntry&) = default;
};

/** A value written (or, when empty, removed). */
template <typename T>
struct MinerRegistrySlot {
    std::optional<T> value;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, static_cast<uint8_t>(value.has_value()));
        if (value) ::Serialize(s, *value);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint8_t present{0};
        ::Unserialize(s, present);
        if (present > 1) throw std::ios_base::failure("bad registry slot flag");
        value.reset();
        if (present) {
            T read{};
            ::Unserialize(s, read);
            value = std::move(read);
        }
    }
    friend bool operator==(const MinerRegistrySlot&, const MinerRegistrySlot&) = default;
};

/**
 * Key-level changes. As a block's changes every slot holds a value; as undo each slot holds the
 * key's prior value, empty when the key was absent.
 */
struct MinerRegistryChanges {
    std::map<std::string, MinerRegistrySlot<CMinerRecord>> miners;
    std::optional<MinerRegistrySlot<MinerAuthorityEntry>> authority;
    std::optional<MinerRegistrySlot<MinerPQKeyEntry>> pq_key;

    bool empty() const { return miners.empty() && !authority && !pq_key; }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, miners);
        ::Serialize(s, MinerRegistrySlot<MinerRegistrySlot<MinerAuthorityEntry>>{authority});
        ::Serialize(s, MinerRegistrySlot<MinerRegistrySlot<MinerPQKeyEntry>>{pq_key});
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        MinerRegistrySlot<MinerRegistrySlot<MinerAuthorityEntry>> a;
        MinerRegistrySlot<MinerRegistrySlot<MinerPQKeyEntry>> q;
        ::Unserialize(s, miners);
        ::Unserialize(s, a);
        ::Unserialize(s, q);
        authority = a.value;
        pq_key = q.value;
    }
    friend bool operator==(const MinerRegistryChanges&, const MinerRegistryChanges&) = default;
};

/** Each changed key's value before a block: what disconnecting the block restores. */
using MinerRegistryUndo = MinerRegistryChanges;

/** The registry as of one block. */
class MinerRegistryView
{
public:
    virtual ~MinerRegistryView() = default;

    /** The record under the address; nothing when absent. */
    virtual std::optional<CMinerRecord> GetMiner(const std::string& address) const = 0;
    virtual std::optional<MinerAuthorityEntry> GetAuthorityEntry() const = 0;
    virtual std::optional<MinerPQKeyEntry> GetPQKeyEntry() const = 0;
    /** The block whose state this is; null before the first block. */
    virtual uint256 GetBestBlock() const = 0;

    /** The rotated authority address; nothing when none or empty. */
    std::optional<std::string> GetCurrentAuthority() const;
    /** The rotated post-quantum authority key; nothing when none or not 64 bytes. */
    std::optional<std::vector<unsigned char>> GetCurrentPQAuthorityKey() const;
    /** True exactly when the address's record reads as approved at time. */
    bool IsActiveMiner(const std::string& address, int64_t time) const;
};

/** Collects writes over a view; reads see its own changes first. Nothing reaches the view. */
class MinerRegistryOverlay : public MinerRegistryView
{
public:
    explicit MinerRegistryOverlay(const MinerRegistryView& base) : m_base{base}, m_best_block{base.GetBestBlock()} {}

    std::optional<CMinerRecord> GetMiner(const std::string& address) const override;
    std::optional<MinerAuthorityEntry> GetAuthorityEntry() const override;
    std::optional<MinerPQKeyEntry> GetPQKeyEntry() const override;
    uint256 GetBestBlock() const override { return m_best_block; }

    /** Creates the record; false (nothing written) when the address already has one. */
    bool StoreMiner(const CMinerRecord& record);
    /** Writes the record, replacing or creating it. */
    bool UpdateMiner(const CMinerRecord& record);
    bool SetCurrentAuthority(const std::string& address, int64_t block_time);
    /** False (nothing written) unless the key is 64 bytes. */
    bool SetCurrentPQAuthorityKey(const std::vector<unsigned char>& key, int64_t block_time);

    /** Rewinds one block in memory: the keys take their prior values, the best block becomes the parent. */
    void ApplyUndo(const MinerRegistryUndo& undo, const uint256& parent_hash);
    void SetBestBlock(const uint256& hash) { m_best_block = hash; }

    const MinerRegistryChanges& Changes() const { return m_changes; }
    const MinerRegistryUndo& Undo() const { return m_undo; }

private:
    const MinerRegistryView& m_base;
    MinerRegistryChanges m_changes;
    MinerRegistryUndo m_undo;
    uint256 m_best_block;
};

/** A registry that keeps its state block by block; each operation is one atomic batch. */
class MinerRegistryStore : public MinerRegistryView
{
public:
    /** Writes changes, the undo record and block_hash as best block; false (nothing written) unless the best block is the block's parent. */
    virtual bool CommitBlock(const MinerRegistryChanges& changes, const MinerRegistryUndo& undo, const uint256& block_hash,
                             const uint256& parent_hash) = 0;
    /** Restores the block's prior values, drops its undo record, moves the best block to parent_hash; false unless the best block is block_hash. */
    virtual bool DisconnectBlock(const uint256& block_hash, const uint256& parent_hash) = 0;
    virtual std::optional<MinerRegistryUndo> ReadUndo(const uint256& block_hash) const = 0;
    /**
     * The parent a committed block was committed on, kept as long as its undo record: start-up walks
     * back from a best block the block index lost in a crash. None for any other block.
     */
    virtual std::optional<uint256> ReadParent(const uint256& block_hash) const = 0;
    /** Erases every chain-made record (best block and undo included) in one batch; what else the store keeps stays. */
    virtual void ResetChainState() = 0;
    /** Makes every step written so far durable; the chain state's flush calls it. Throws on a write failure. */
    virtual void Sync() = 0;
};

#endif // ZELTAR_MINERREGISTRYVIEW_H
