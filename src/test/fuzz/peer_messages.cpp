// Peer-message payloads read as the message handlers read them; what a handler accepts must
// serialize to bytes that read back the same (the node relays and stores these records again).
#include <blockencodings.h>
#include <netaddress.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <serialize.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using fuzz::CheckSecondParse;
using fuzz::TryRead;

/** The fields of a version message the handshake reads, in its order; the optional tail may be absent. */
struct VersionFields {
    int32_t version{0};
    uint64_t services{0};
    int64_t time{0};
    CService addr_me;
    uint64_t nonce{1};
    std::string user_agent;
    int32_t start_height{-1};
    bool relay{true};
};

constexpr CNetAddr::SerParams V1_ADDRESS{CNetAddr::Encoding::V1};

void ReadVersion(DataStream& s, VersionFields& v)
{
    s >> v.version >> v.services >> v.time;
    s.ignore(8);
    s >> V1_ADDRESS(v.addr_me);
    if (!s.empty()) {
        s.ignore(26);
        s >> v.nonce;
    }
    if (!s.empty()) {
        const uint64_t size{ReadCompactSize(s)};
        if (size > 256) throw StreamError("String length limit exceeded");
        v.user_agent.resize(size);
        s.read(std::as_writable_bytes(std::span{v.user_agent}));
    }
    if (!s.empty()) s >> v.start_height;
    if (!s.empty()) s >> v.relay;
}

void ReadHeaders(DataStream& s, std::vector<CBlockHeader>& headers)
{
    const uint64_t count{ReadCompactSize(s)};
    if (count > 2000) throw StreamError("too many headers");
    headers.resize(count);
    for (CBlockHeader& header : headers) {
        s >> header;
        (void)ReadCompactSize(s);
    }
}

void WriteHeaders(DataStream& s, const std::vector<CBlockHeader>& headers)
{
    WriteCompactSize(s, headers.size());
    for (const CBlockHeader& header : headers) {
        s << header;
        WriteCompactSize(s, 0);
    }
}

/** Reads the payload; when accepted, checks its second parse with the same reader and writer. */
template <typename T, typename Read, typename Write>
void Check(std::span<const std::byte> payload, Read read, Write write)
{
    if (const std::optional<T> value{TryRead<T>(payload, read)}) CheckSecondParse(*value, read, write);
}

} // namespace

// The first byte picks the message; the rest is its payload.
FUZZ_TARGET_SETUP(peer_message, fuzz::SetupMain)
{
    if (input.empty()) return;
    const std::span<const std::byte> payload{std::as_bytes(input.subspan(1))};
    switch (input[0] % 10) {
    case 0:
        // The version fields are read, not stored whole: only the reader must hold.
        (void)TryRead<VersionFields>(payload, ReadVersion);
        break;
    case 1:
    case 2: {
        const auto params{input[0] % 10 == 1 ? CAddress::V1_NETWORK : CAddress::V2_NETWORK};
        Check<std::vector<CAddress>>(
            payload, [&](DataStream& s, std::vector<CAddress>& v) { s >> params(v); },
            [&](DataStream& s, const std::vector<CAddress>& v) { s << params(v); });
        break;
    }
    case 3: (void)fuzz::CheckRecord<std::vector<CInv>>(payload); break;
    case 4: Check<std::vector<CBlockHeader>>(payload, ReadHeaders, WriteHeaders); break;
    case 5: (void)fuzz::CheckRecord<CBlockHeaderAndShortTxIDs>(payload); break;
    case 6: (void)fuzz::CheckRecord<BlockTransactionsRequest>(payload); break;
    case 7: (void)fuzz::CheckRecord<BlockTransactions>(payload); break;
    case 8:
        Check<CMutableTransaction>(payload, fuzz::ReadWithWitness<CMutableTransaction>, fuzz::WriteWithWitness<CMutableTransaction>);
        break;
    case 9:
        Check<CBlock>(payload, fuzz::ReadWithWitness<CBlock>, fuzz::WriteWithWitness<CBlock>);
        break;
    }
}
