/*
 * Times four MuSig2 steps: aggregating keys, deriving a nonce key, combining partial signatures,
 * and creating and destroying a secret nonce. The fixed inputs are decoded from hex before the
 * timing loops, so decoding stays out of the figures.
 */
#include <musig.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <map>
#include <string_view>
#include <vector>

namespace {

// The text must be valid hex, since the optional is dereferenced unchecked. A 66-digit key gives
// 33 bytes.
std::vector<unsigned char> Hex(std::string_view hex) { return *TryParseHex<unsigned char>(hex); }

// A two-signer session with three tweaks from the published KEP 327 signature-aggregation vectors.
const CPubKey KEY_A{Hex("03935F972DA013F80AE011890FA89B67A27B7BE6CCB24D3274D18B2D4067F261A9")};
const CPubKey KEY_B{Hex("02352433B21E7E05D3B452B81CAE566E06D2E003ECE16D1074AABA4289E0E3D581")};

} // namespace

static void MuSig2AggregateKeys(benchmark::State& state)
{
    // KEY_A is listed twice, so the aggregation handles three participants of which one is a
    // repeat.
    const std::vector<CPubKey> participants{KEY_A, KEY_B, KEY_A};
    for (auto _ : state) benchmark::DoNotOptimize(AggregateMuSig2Keys(participants));
}
BENCHMARK(MuSig2AggregateKeys);

static void MuSig2ComputeNonceKey(benchmark::State& state)
{
    const uint256 sighash{Hex("599C67EA410D005B9DA90817CF03ED3B1C868E4DA4EDF00A5880B0082C237869")};
    for (auto _ : state) benchmark::DoNotOptimize(MuSig2NonceKey(KEY_A, KEY_B, sighash));
}
BENCHMARK(MuSig2ComputeNonceKey);

static void MuSig2CombinePartialSigs(benchmark::State& state)
{
    const std::vector<CPubKey> participants{KEY_A, KEY_B};
    const CPubKey aggregate{*AggregateMuSig2Keys(participants)};
    const std::vector<std::pair<uint256, bool>> tweaks{
        {uint256{Hex("B511DA492182A91B0FFB9A98020D55F260AE86D7ECBD0399C7383D59A5F2AF7C")}, true},
        {uint256{Hex("A815FE049EE3C5AAB66310477FBC8BCCCAC2F3395F59F921C364ACD78A2F48DC")}, false},
        {uint256{Hex("75448A87274B056468B977BE06EB1E9F657577B7320B0A3376EA51FD420D18A8")}, true},
    };
    const uint256 sighash{Hex("599C67EA410D005B9DA90817CF03ED3B1C868E4DA4EDF00A5880B0082C237869")};
    // Keyed by signer, like partial_sigs below; each value is 66 bytes, two compressed points in a
    // row.
    const std::map<CPubKey, std::vector<uint8_t>> pubnonces{
        {KEY_A, Hex("036E5EE6E28824029FEA3E8A9DDD2C8483F5AF98F7177C3AF3CB6F47CAF8D94AE902DBA67E4A1F3680826172DA15AFB1A8CA85C7C5CC88900905C8DC8C328511B53E")},
        {KEY_B, Hex("023F7042046E0397822C4144A17F8B63D78748696A46C3B9F0A901D296EC3406C302022B0B464292CF9751D699F10980AC764E6F671EFCA15069BBE62B0D1C62522A")},
    };
    const std::map<CPubKey, uint256> partial_sigs{
        {KEY_A, uint256{Hex("97B890A26C981DA8102D3BC294159D171D72810FDF7C6A691DEF02F0F7AF3FDC")}},
        {KEY_B, uint256{Hex("53FA9E08BA5243CBCB0D797C5EE83BC6728E539EB76C2D0BF0F971EE4E909971")}},
    };
    // Tried once before timing, because a session that fails could end early and the loop would
    // then time the rejection instead of the full combination.
    if (!CombineMuSig2PartialSigs(participants, aggregate, tweaks, sighash, pubnonces, partial_sigs)) {
        state.SkipWithError("the session does not combine");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(CombineMuSig2PartialSigs(participants, aggregate, tweaks, sighash, pubnonces, partial_sigs));
}
BENCHMARK(MuSig2CombinePartialSigs);

static void MuSig2TakeAndWipeSecNonce(benchmark::State& state)
{
    for (auto _ : state) {
        // Built and destroyed inside the loop, so both ends of the object's life are timed;
        // passing its pointer on keeps the compiler from dropping it.
        MuSig2SecNonce nonce;
        benchmark::DoNotOptimize(nonce.NoncePtr());
    }
}
BENCHMARK(MuSig2TakeAndWipeSecNonce);
