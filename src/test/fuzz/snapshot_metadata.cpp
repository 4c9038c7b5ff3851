// The metadata at the head of a UTXO snapshot file, read before anything is loaded: a refused
// record leaves the metadata as it was, and an accepted one writes back the bytes it was read from.
#include <chainparams.h>
#include <node/utxo_snapshot.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>
#include <uint256.h>

#include <cstdio>
#include <cstring>
#include <ios>
#include <vector>

FUZZ_TARGET_SETUP(snapshot_metadata, fuzz::SetupRegtest)
{
    std::vector<uint8_t> bytes{input.begin(), input.end()};
    // fmemopen needs a buffer of at least one byte.
    if (bytes.empty()) return;
    std::FILE* file{fmemopen(bytes.data(), bytes.size(), "rb")};
    if (file == nullptr) return;
    AutoFile reader{file};
    const CChainParams& params{GetChainParams()};
    uint256 sentinel{};
    *sentinel.begin() = 1;
    node::SnapshotMetadata metadata{params.messageStart, params.chainType, sentinel, 7};
    try {
        reader >> metadata;
    } catch (const std::ios_base::failure&) {
        FUZZ_CHECK(metadata.m_base_blockhash == sentinel);
        FUZZ_CHECK(metadata.m_coins_count == 7);
        return;
    }
    DataStream written;
    written << metadata;
    FUZZ_CHECK(written.size() <= input.size());
    FUZZ_CHECK(std::memcmp(written.data(), input.data(), written.size()) == 0);
}
