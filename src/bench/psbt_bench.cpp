// PSBT costs: a 100-input PSBT carrying 1 KB previous transactions read from and written to base64,
// each against the plain transaction codec (plus base64) on the same transactions in the same run;
// combining ten PSBTs; finalising and extracting 100 signed P2WPKH inputs.
#include <addresstype.h>
#include <bench/signing_context.h>
#include <key.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <psbt_finalize.h>
#include <psbt_signing.h>
#include <script/signingprovider.h>
#include <span.h>
#include <streams.h>
#include <tx_ser_params.h>
#include <util/strencodings.h>

#include <bench/cpu_ratio.h>

#include <benchmark/benchmark.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr size_t INPUTS{100};

// Writes the index big-endian into the last four bytes behind a leading 0x02: index 1000 gives 00
// 00 03 e8 at positions 28 to 31. Distinct indices therefore give distinct, nonzero secrets below
// the curve order. The `true` asks for a compressed public key, which P2WPKH requires.
CKey KeyFromIndex(uint32_t index)
{
    std::array<unsigned char, 32> secret{};
    secret[0] = 0x02;
    for (int i = 0; i < 4; ++i) secret[28 + i] = static_cast<unsigned char>(index >> (8 * (3 - i)));
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    return key;
}

/** About 1 KB: one input and 31 P2WPKH outputs, made distinct by the lock time. */
CTransactionRef KilobyteTransaction(uint32_t n)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid{}, n});
    // An output takes 31 bytes (8 amount, 1 script length, 22 script), so 31 of them take 961.
    // With 41 bytes of input and 10 of version, counts and lock time, the transaction comes to
    // 1,012 bytes.
    for (uint32_t i = 0; i < 31; ++i) tx.vout.emplace_back(1000 + i, CScript{} << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i)));
    tx.nLockTime = n;
    return MakeTransactionRef(tx);
}

// Fixture shared by the codec rows and the PSBT rows, so that both sides of a ratio handle the
// same transactions. Input i of the PSBT spends an output of prevs[i], and that pairing has to
// hold if either loop changes.
struct HundredInputs {
    std::vector<CTransactionRef> prevs;
    PartiallySignedTransaction psbt;

    HundredInputs()
    {
        CMutableTransaction tx;
        for (uint32_t n = 0; n < INPUTS; ++n) {
            prevs.push_back(KilobyteTransaction(n));
            // The modulo keeps the output index within the 31 outputs KilobyteTransaction makes;
            // input 40 spends output 9.
            tx.vin.emplace_back(COutPoint{prevs.back()->GetHash(), n % 31});
        }
        tx.vout.emplace_back(50'000, CScript{} << OP_TRUE);
        // Built only once tx has all its inputs, because the PSBT gets one entry in `inputs` per
        // transaction input and the next loop indexes them up to INPUTS.
        psbt = PartiallySignedTransaction{tx};
        for (size_t i = 0; i < INPUTS; ++i) psbt.inputs[i].non_witness_utxo = prevs[i];
    }

    /** The same transactions through the codec alone: the unsigned one, then every previous one. */
    DataStream CodecBytes() const
    {
        DataStream s;
        // None of these transactions has a witness, so CodecRead can parse the same bytes with the
        // witness-aware format.
        s << TX_SER_NO_WITNESS(*psbt.tx);
        for (const CTransactionRef& prev : prevs) s << TX_SER_NO_WITNESS(*prev);
        return s;
    }
};

// Built on the first call and then shared as const. Callers fetch it before starting their timer
// or loop, which keeps the construction out of the measured time.
const HundredInputs& Hundred()
{
    static const HundredInputs hundred;
    return hundred;
}

// Uses a fresh stream per call, so the write row pays for serialising, buffer growth and encoding
// together.
std::string PSBTBase64(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    return Base64Encode(MakeUCharSpan(s));
}

/** The PSBT row against the bare codec and against the codec plus base64. */
void RatioTo(benchmark::State& state, double best, const std::string& codec_key)
{
    // A ratio is reported only when its baseline is positive, so a PSBT row run alone by a filter
    // shows no counter instead of dividing by zero. The second lookup relies on the "_base64"
    // suffix that the baseline rows put on their keys. A best of 30 against a codec time of 10
    // gives 3.
    if (const double codec = BestNsPerItem(codec_key); codec > 0) state.counters["x_codec"] = best / codec;
    if (const double codec = BestNsPerItem(codec_key + "_base64"); codec > 0) state.counters["x_codec_base64"] = best / codec;
}

/** The codec's bytes of the same transactions, with or without their base64 text. */
void CodecWrite(benchmark::State& state, bool base64, const std::string& key)
{
    const HundredInputs& hundred{Hundred()};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        DataStream s{hundred.CodecBytes()};
        if (base64) benchmark::DoNotOptimize(Base64Encode(MakeUCharSpan(s)));
        benchmark::DoNotOptimize(s);
    }
    timer.Finish(key, 1);
}

void CodecRead(benchmark::State& state, bool base64, const std::string& key)
{
    const DataStream bytes{Hundred().CodecBytes()};
    // Prepared for both variants ahead of the timer, so neither one is charged for encoding.
    const std::string text{Base64Encode(MakeUCharSpan(bytes))};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        std::optional<std::vector<unsigned char>> decoded;
        if (base64) decoded = Base64Decode(text);
        // The reader only views the decoded bytes, so `decoded` is declared outside it and lives
        // through the whole iteration. Without base64 the optional stays empty and is not
        // dereferenced.
        SpanReader s{base64 ? MakeByteSpan(*decoded) : std::span<const std::byte>{bytes}};
        CMutableTransaction tx;
        // Mirrors the order of CodecBytes: the unsigned transaction, then INPUTS previous ones.
        // The stream carries no count, so both loops must agree on the number.
        s >> TX_SER_WITH_WITNESS(tx);
        std::vector<CTransactionRef> prevs;
        for (size_t i = 0; i < INPUTS; ++i) {
            CTransactionRef prev;
            s >> TX_SER_WITH_WITNESS(prev);
            prevs.push_back(std::move(prev));
        }
        benchmark::DoNotOptimize(prevs);
    }
    timer.Finish(key, 1);
}

} // namespace

// The codec rows register first, so the PSBT rows of the same run find them.
static void PSBTCodecBaselineWrite(benchmark::State& state) { CodecWrite(state, false, "codec_write"); }
BENCHMARK(PSBTCodecBaselineWrite)->Unit(benchmark::kMicrosecond);
static void PSBTCodecBaselineWriteBase64(benchmark::State& state) { CodecWrite(state, true, "codec_write_base64"); }
BENCHMARK(PSBTCodecBaselineWriteBase64)->Unit(benchmark::kMicrosecond);
static void PSBTCodecBaselineRead(benchmark::State& state) { CodecRead(state, false, "codec_read"); }
BENCHMARK(PSBTCodecBaselineRead)->Unit(benchmark::kMicrosecond);
static void PSBTCodecBaselineReadBase64(benchmark::State& state) { CodecRead(state, true, "codec_read_base64"); }
BENCHMARK(PSBTCodecBaselineReadBase64)->Unit(benchmark::kMicrosecond);

static void PSBTSerializeBase64(benchmark::State& state)
{
    const HundredInputs& hundred{Hundred()};
    state.counters["codec_bytes"] = static_cast<double>(Hundred().CodecBytes().size());
    // Base64 turns three bytes into four characters, so three quarters of the text length is the
    // binary size, at most two bytes too high from padding: 1,000 bytes make 1,336 characters,
    // which count as 1,002.
    state.counters["psbt_bytes"] = static_cast<double>(PSBTBase64(hundred.psbt).size() * 3 / 4);
    CpuRowTimer timer{state};
    for (auto _ : state) benchmark::DoNotOptimize(PSBTBase64(hundred.psbt));
    // Finish supplies the row's best time, which becomes the numerator of both ratios.
    RatioTo(state, timer.Finish("psbt_write", 1), "codec_write");
}
BENCHMARK(PSBTSerializeBase64)->Unit(benchmark::kMicrosecond);

static void PSBTDecodeBase64(benchmark::State& state)
{
    const std::string text{PSBTBase64(Hundred().psbt)};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        // Declared inside the loop so that every decode starts from an empty PSBT.
        PartiallySignedTransaction psbt;
        std::string error;
        if (!DecodeBase64PSBT(psbt, text, error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(psbt);
    }
    RatioTo(state, timer.Finish("psbt_read", 1), "codec_read");
}
BENCHMARK(PSBTDecodeBase64)->Unit(benchmark::kMicrosecond);

static void CombineTenPSBTs(benchmark::State& state)
{
    // Ten signers' copies of the 100-input PSBT, each adding its own partial signature to every input.
    std::vector<PartiallySignedTransaction> copies(10, Hundred().psbt);
    // Comes before the first GetPubKey, since deriving a public key is a curve operation.
    EnsureSigningContext();
    for (uint32_t c = 0; c < copies.size(); ++c) {
        const CPubKey key{KeyFromIndex(c + 1).GetPubKey()};
        // Filler of 72 bytes stands in for a signature. Each copy has its own key, so the map
        // entries do not collide and a full merge holds ten per input, 1,000 in all.
        for (PSBTInput& input : copies[c].inputs) input.partial_sigs[key.GetID()] = {key, std::vector<unsigned char>(72, static_cast<unsigned char>(c))};
    }
    for (auto _ : state) {
        PartiallySignedTransaction combined;
        if (!CombinePSBTs(combined, copies)) state.SkipWithError("not combined");
        benchmark::DoNotOptimize(combined);
    }
}
BENCHMARK(CombineTenPSBTs)->Unit(benchmark::kMicrosecond);

static void FinalizeAndExtractHundredP2WPKH(benchmark::State& state)
{
    EnsureSigningContext();
    FlatSigningProvider provider;
    CMutableTransaction prev_tx;
    prev_tx.vin.emplace_back(COutPoint{Txid{}, 0});
    for (uint32_t i = 0; i < INPUTS; ++i) {
        // Indices 1000 to 1099, one key per input, each paid by the output of the same position in
        // prev_tx.
        const CKey key{KeyFromIndex(1000 + i)};
        provider.keys[key.GetPubKey().GetID()] = key;
        provider.pubkeys[key.GetPubKey().GetID()] = key.GetPubKey();
        prev_tx.vout.emplace_back(10'000, GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()}));
    }
    const CTransactionRef prev{MakeTransactionRef(prev_tx)};
    CMutableTransaction tx;
    for (uint32_t n = 0; n < INPUTS; ++n) tx.vin.emplace_back(COutPoint{prev->GetHash(), n});
    // The inputs total 100 × 10,000 = 1,000,000, so this output leaves a fee of 100,000.
    tx.vout.emplace_back(900'000, CScript{} << OP_TRUE);
    PartiallySignedTransaction signed_psbt{tx};
    // Must be filled in before the signature hash data is prepared, because a segwit v0 signature
    // commits to the amount being spent.
    for (size_t i = 0; i < INPUTS; ++i) signed_psbt.inputs[i].witness_utxo = prev->vout[i];
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(signed_psbt)};
    // All inputs share one txdata, so the hashes common to the transaction are not recomputed for
    // each. Leaving the inputs unfinalised keeps that work for the timed loop.
    for (size_t i = 0; i < INPUTS; ++i) SignPSBTInput(provider, signed_psbt, static_cast<int>(i), &txdata, std::nullopt, nullptr, /*finalize=*/false);

    for (auto _ : state) {
        state.PauseTiming();
        // Finalising consumes the partially signed state, so every iteration needs its own copy,
        // made while the clock is paused.
        PartiallySignedTransaction psbt{signed_psbt};
        state.ResumeTiming();
        CMutableTransaction result;
        if (!FinalizeAndExtractPSBT(psbt, result)) state.SkipWithError("not final");
        benchmark::DoNotOptimize(result);
    }
    // Counts inputs, not transactions: one iteration adds 100 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * INPUTS));
}
BENCHMARK(FinalizeAndExtractHundredP2WPKH)->Unit(benchmark::kMillisecond);
