// Bench helper: an identifier registry filled with numbered LEIs in large unsynced batches, written
// as the entries Register would write (forward record and reverse entry). Bench-only.
#ifndef ZELTAR_BENCH_ISOIDREG_FILL_H
#define ZELTAR_BENCH_ISOIDREG_FILL_H

#include <dbwrapper.h>
#include <isoid.h>
#include <isoidreg.h>
#include <tinyformat.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/** The n-th LEI: 18 bytes from the number, then its MOD 97-10 check digits. */
inline std::string BenchLEINumber(uint64_t n)
{
    const std::string base{tinyformat::FormatToString("ZELT00%012u", n)};
    return base + tinyformat::FormatToString("%02d", 98 - ISOMod97(base + "00"));
}

inline CISOIdentifierRecord BenchLEIRecord(uint64_t n)
{
    CISOIdentifierRecord record;
    record.identifier = BenchLEINumber(n);
    record.id_type = 1;
    std::vector<unsigned char> hash(20, 0);
    for (int i = 0; i < 8; ++i) hash[i] = static_cast<unsigned char>(n >> (8 * i));
    record.pubkeyhash = uint160{hash};
    // Spread over time in a scrambled order, so a listing has something to sort.
    record.registered_at = 1'700'000'000 + static_cast<int64_t>((n * 2'654'435'761u) % 10'000'000);
    record.legal_name = "Zeltar Payments Ltd";
    record.country = "DE";
    return record;
}

/** Writes the records of LEIs 0 to count - 1. */
inline void FillBenchRegistry(CISOIDRegDB& db, uint64_t count)
{
    constexpr size_t batch_bytes{16 << 20};
    using StoreKey = std::pair<uint8_t, std::string>;
    CDBBatch batch{db};
    for (uint64_t n = 0; n < count; ++n) {
        const CISOIdentifierRecord record{BenchLEIRecord(n)};
        batch.Write(StoreKey{'L', record.identifier}, record);
        batch.Write(StoreKey{'P', std::string{reinterpret_cast<const char*>(record.pubkeyhash.data()), 20}}, record.identifier);
        if (batch.ApproximateSize() > batch_bytes) {
            db.WriteBatch(batch);
            batch.Clear();
        }
    }
    db.WriteBatch(batch);
}

#endif // ZELTAR_BENCH_ISOIDREG_FILL_H
