// The registry-transaction fixture shared by the tests and by contrib/testgen/zltq_proofs.cpp,
// which signed the post-quantum proofs in src/test/data/zltq_proofs.txt over exactly these
// outpoints and scripts: change nothing here without making the proofs again.
#ifndef ZELTAR_TEST_UTIL_ZLTM_FIXTURE_H
#define ZELTAR_TEST_UTIL_ZLTM_FIXTURE_H

#include <crypto/common.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <zltmtx.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

/** The 20-byte key hash whose bytes are all `fill`. */
inline uint160 FilledKeyHash(unsigned char fill)
{
    const std::vector<unsigned char> bytes(20, fill);
    return uint160{bytes};
}

inline const uint160 ZLTM_FIXTURE_AUTHORITY{FilledKeyHash(0xaa)};
inline const uint160 ZLTM_FIXTURE_MINER{FilledKeyHash(0x4d)};

/** The two outpoints every proven fixture transaction spends, in this order. */
inline std::vector<COutPoint> ZLTMFixtureOutpoints()
{
    uint256 first, second;
    *first.begin() = 0xa1;
    *second.begin() = 0xa2;
    return {COutPoint{Txid::FromUint256(first), 0}, COutPoint{Txid::FromUint256(second), 1}};
}

/** The payload "ZLTM", op, then `body` (a key hash, optionally a value; or a post-quantum key). */
inline std::vector<unsigned char> ZLTMPayload(uint8_t op, std::span<const unsigned char> body)
{
    std::vector<unsigned char> payload{'Z', 'L', 'T', 'M', op};
    payload.insert(payload.end(), body.begin(), body.end());
    return payload;
}

/** OP_RETURN and one direct push of the payload for a key-hash op (3 and 4 with their value). */
inline CScript ZLTMScript(uint8_t op, const uint160& key_hash, std::optional<int64_t> value = std::nullopt)
{
    std::vector<unsigned char> body(key_hash.begin(), key_hash.end());
    if (value) {
        unsigned char le[8];
        WriteLE64(le, static_cast<uint64_t>(*value));
        body.insert(body.end(), le, le + 8);
    }
    return CScript() << OP_RETURN << ZLTMPayload(op, body);
}

inline CScript ZLTMPQKeyScript(std::span<const unsigned char> pq_key)
{
    return CScript() << OP_RETURN << ZLTMPayload(ZLTM_PQKEY, pq_key);
}

/** A transaction spending the fixture outpoints with the ZLTM output first. */
inline CMutableTransaction ZLTMFixtureTx(const CScript& zltm_script)
{
    CMutableTransaction tx;
    for (const COutPoint& outpoint : ZLTMFixtureOutpoints()) tx.vin.emplace_back(outpoint);
    tx.vout.emplace_back(0, zltm_script);
    return tx;
}

#endif // ZELTAR_TEST_UTIL_ZLTM_FIXTURE_H
