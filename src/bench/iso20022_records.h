// Made-up ISO 20022 message records for the message-store benchmarks, and the prefill that writes
// them with the store's own key layout in large unsynced batches (StoreMessage syncs every call).
#ifndef ZELTAR_BENCH_ISO20022_RECORDS_H
#define ZELTAR_BENCH_ISO20022_RECORDS_H

#include <dbwrapper.h>
#include <iso20022msg.h>
#include <tinyformat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace bench_iso20022 {

constexpr int PREFILLED{100'000};
constexpr size_t PREFILL_BATCH_BYTES{16 << 20};

inline std::string UETRNumber(uint64_t n)
{
    return tinyformat::FormatToString("%08x-%04x-4000-8000-%012x", n & 0xffffffff, (n >> 32) & 0xffff, n);
}

inline CISO20022Message Record(uint64_t n)
{
    CISO20022Message msg;
    msg.uetr = UETRNumber(n);
    msg.msg_type = 1 + n % 4;
    msg.sender_lei = "ZZZZ00KORVX7QT4M9B78";
    msg.receiver_lei = "ZZZZ00KORVX7QT4M9B78";
    msg.currency = "EUR";
    msg.amount = static_cast<int64_t>(n) * 100;
    msg.ipfs_cid = "bafkqaaa" + std::to_string(n);
    msg.status_details = "booked";
    return msg;
}

/** The entries StoreMessage writes for an unanchored record with both parties. */
inline void AddEntries(CDBBatch& batch, const CISO20022Message& msg)
{
    using StoreKey = std::pair<uint8_t, std::string>;
    batch.Write(StoreKey{'U', msg.uetr}, msg);
    batch.Write(StoreKey{'S', msg.sender_lei + msg.uetr}, msg.anchor_txid);
    batch.Write(StoreKey{'R', msg.receiver_lei + msg.uetr}, msg.anchor_txid);
    batch.Write(StoreKey{'T', static_cast<char>(msg.msg_type) + msg.uetr}, msg.anchor_txid);
    batch.Write(StoreKey{'A', std::string(8, '\0') + msg.uetr}, msg.anchor_txid);
}

/** Records 0 to PREFILLED - 1. */
inline void Prefill(CISO20022MsgDB& db)
{
    CDBBatch batch{db};
    for (int n = 0; n < PREFILLED; ++n) {
        AddEntries(batch, Record(n));
        if (batch.ApproximateSize() > PREFILL_BATCH_BYTES) {
            db.WriteBatch(batch);
            batch.Clear();
        }
    }
    db.WriteBatch(batch);
}

} // namespace bench_iso20022

#endif // ZELTAR_BENCH_ISO20022_RECORDS_H
