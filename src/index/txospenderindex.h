// The optional spender index: for an output of the chain, the confirmed transaction that spent it
// and its block. Records hold only a keyed 8-byte hash of the outpoint and the spender's place in
// the block files; a lookup reads the candidates back and confirms the spend. Hooks run one at a
// time (the framework's guarantee); FindSpender runs on any thread without a lock of the index.
// Start-up owns the running index through g_spender_index.
#ifndef ZELTAR_INDEX_TXOSPENDERINDEX_H
#define ZELTAR_INDEX_TXOSPENDERINDEX_H

#include <index/base.h>
#include <index/txindex.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/expected.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/** The parsed key of a spend record: the outpoint's hash and where its spender lies. */
struct SpenderKey {
    uint64_t hash{0};
    TxDiskPos pos;
};

struct TxoSpender {
    CTransactionRef tx;
    uint256 block_hash;
};

class TxoSpenderIndex final : public BaseIndex
{
public:
    TxoSpenderIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false, bool f_wipe = false);
    ~TxoSpenderIndex() override;

    /** Empty when no confirmed spend of the outpoint is indexed; an error text when a candidate cannot be read. */
    util::Expected<std::optional<TxoSpender>, std::string> FindSpender(const COutPoint& prevout) const;

    bool AllowPrune() const override { return false; }
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomRemove(const interfaces::BlockInfo& block) override;
    IndexDB& GetDB() const override;
    BlockDataOptions CustomOptions() override { return {.undo_on_append = false, .block_on_remove = true, .undo_on_remove = false}; }

    /** Test seams: the source of the two key words of a new database, and a hash forced for every outpoint. */
    static std::function<uint64_t()> g_draw_key_word_for_test;
    static std::function<std::optional<uint64_t>(const COutPoint&)> g_outpoint_hash_for_test;

private:
    std::vector<std::pair<COutPoint, TxDiskPos>> CollectSpends(const interfaces::BlockInfo& block) const;
    void WriteSpends(const std::vector<std::pair<COutPoint, TxDiskPos>>& spends);
    void EraseSpends(const std::vector<std::pair<COutPoint, TxDiskPos>>& spends);
    util::Expected<TxoSpender, std::string> ReadSpendingTx(const TxDiskPos& pos) const;
    uint64_t OutpointHash(const COutPoint& prevout) const;

    const std::unique_ptr<IndexDB> m_db;
    std::pair<uint64_t, uint64_t> m_salt_key{0, 0};
    /** Set when a database that already holds indexed blocks has no readable key: it must not start. */
    bool m_key_unreadable{false};
};

extern std::unique_ptr<TxoSpenderIndex> g_spender_index;

#endif // ZELTAR_INDEX_TXOSPENDERINDEX_H
