// What the headers, download and send-loop tests of the peer manager share: regtest headers ground
// to their target without building blocks, and the loopback peer's reading of v1 messages (type and
// payload, inventory vectors, "getheaders"). Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_HEADER_CHAIN_H
#define ZELTAR_TEST_UTIL_HEADER_CHAIN_H

#include <chain.h>
#include <crypto/common.h>
#include <pow.h>
#include <primitives/block.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/connman_fixture.h>
#include <uint256.h>
#include <util/sock.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/** `count` headers on `parent`, each meeting its target (or, with `valid_pow` false, missing it); `salt` makes them a chain of their own. */
inline std::vector<CBlockHeader> MakeHeaders(const CBlockHeader& parent, size_t count, const Consensus::Params& consensus, uint32_t salt = 0,
                                             bool valid_pow = true)
{
    std::vector<CBlockHeader> headers;
    headers.reserve(count);
    CBlockHeader prev{parent};
    for (size_t i{0}; i < count; ++i) {
        CBlockHeader header;
        header.nVersion = 4;
        header.hashPrevBlock = prev.GetHash();
        header.nTime = prev.nTime + 1;
        header.nBits = prev.nBits;
        header.hashMerkleRoot = ArithToUint256(arith_uint256{salt} << 32 | arith_uint256{i + 1});
        while (CheckProofOfWork(header.GetHash(), header.nBits, consensus) != valid_pow) ++header.nNonce;
        headers.push_back(header);
        prev = header;
    }
    return headers;
}

struct V1Message {
    std::string type;
    std::vector<uint8_t> payload;
};

/** The next message the loopback peer reads; nothing when none arrives within ten seconds. */
inline std::optional<V1Message> ReadMessage(const Sock& sock)
{
    const std::vector<uint8_t> header{ReadUpTo(sock, 24)};
    if (header.size() != 24) return std::nullopt;
    V1Message message;
    message.type.assign(header.begin() + 4, header.begin() + 16);
    message.type.erase(message.type.find('\0') == std::string::npos ? message.type.size() : message.type.find('\0'));
    const uint32_t size{ReadLE32(header.data() + 16)};
    if (size > 0) message.payload = ReadUpTo(sock, size);
    return message;
}

/** Messages until one of `type` came; it, or nothing. */
inline std::optional<V1Message> ReadUntil(const Sock& sock, const std::string& type)
{
    while (std::optional<V1Message> message{ReadMessage(sock)}) {
        if (message->type == type) return message;
    }
    return std::nullopt;
}

inline std::vector<CInv> ParseInventory(const std::vector<uint8_t>& payload)
{
    DataStream stream{payload};
    std::vector<CInv> inventory;
    stream >> inventory;
    return inventory;
}

struct GetHeadersPayload {
    int32_t version;
    std::vector<uint256> locator;
    uint256 stop;
};

inline GetHeadersPayload ParseGetHeaders(const std::vector<uint8_t>& payload)
{
    DataStream stream{payload};
    GetHeadersPayload parsed;
    stream >> parsed.version >> parsed.locator >> parsed.stop;
    return parsed;
}

#endif // ZELTAR_TEST_UTIL_HEADER_CHAIN_H
