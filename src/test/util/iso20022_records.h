// Message records and raw entries for tests of the ISO 20022 message store: valid UETRs by number,
// records carrying a CID, txids of one repeated byte, and entries the store's own operations never write.
#ifndef ZELTAR_TEST_UTIL_ISO20022_RECORDS_H
#define ZELTAR_TEST_UTIL_ISO20022_RECORDS_H

#include <iso20022msg.h>
#include <tinyformat.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

inline const std::string TEST_LEI_A{"ZZZZ00KORVX7QT4M9B78"};
inline const std::string TEST_LEI_B{"5493001KJTIIGC8Y1R12"};

/** A valid UETR; numbers sort as their UETRs (and record keys) do. */
inline std::string TestUETR(uint32_t n) { return tinyformat::FormatToString("%08x-0000-4000-8000-000000000000", n); }

/** An unanchored pacs.008 record with the CID and no parties. */
inline CISO20022Message TestRecord(uint32_t n, const std::string& cid = {})
{
    CISO20022Message msg;
    msg.uetr = TestUETR(n);
    msg.msg_type = 1;
    msg.ipfs_cid = cid;
    return msg;
}

inline uint256 FilledHash(unsigned char fill) { return uint256{std::vector<unsigned char>(32, fill)}; }

inline std::unique_ptr<CISO20022MsgDB> InMemoryISO20022Store() { return std::make_unique<CISO20022MsgDB>("iso20022msg", 1 << 20, true); }

/** Writes the bytes as they are, key and value, bypassing the store's operations. */
inline void WriteRawEntry(CISO20022MsgDB& db, const std::vector<unsigned char>& key, const std::vector<unsigned char>& value)
{
    db.Write(std::span{key}, std::span{value});
}

/** The bytes of the store's key: prefix byte, CompactSize length, text. */
inline std::vector<unsigned char> StoreKeyBytes(char prefix, const std::string& text)
{
    const std::string key{std::string{prefix, static_cast<char>(text.size())} + text};
    return {key.begin(), key.end()};
}

/** A chain value of up to seven txids as stored (CompactSize length, then 32 bytes each). */
inline std::vector<unsigned char> ChainValue(const std::vector<uint256>& txids)
{
    std::vector<unsigned char> value{static_cast<unsigned char>(txids.size() * 32)};
    for (const uint256& txid : txids) value.insert(value.end(), txid.begin(), txid.end());
    return value;
}

#endif // ZELTAR_TEST_UTIL_ISO20022_RECORDS_H
