/*
 * Times the signature path from hashing to whole-input verification: signature hashes in small and
 * wide transactions, curve checks made directly and through the checker, signature cache lookups
 * and inserts, and complete script runs. Rows are linked by string keys: a row finishes its timer
 * under a key, and later rows look that key up to report a ratio, so a reference row has to run
 * before the rows that cite it. Keys, signatures and cache entries are prepared ahead of the
 * timing loops, and the costly fixtures are function-local statics shared between rows.
 */
#include <bench/cpu_ratio.h>
#include <bench/signed_spends.h>
#include <hash.h>
#include <script/interpreter.h>
#include <script/sigcache.h>
#include <script/sighash.h>
#include <script/transaction_checker.h>

#include <benchmark/benchmark.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** The fixtures are fixed keys and hashes: a curve call that fails means the bench itself is broken. */
void Require(int ok)
{
    // Unlike assert, this check stays in builds that define NDEBUG, and the calls passed as
    // arguments are still made.
    if (!ok) std::abort();
}

// Builds OP_1 and a push of the key. The key must be 32 bytes for the script to be a taproot
// output; whether it is a point on the curve is not checked, so filler bytes will do where nothing
// is verified.
CScript TaprootOutput(const Bytes& key)
{
    CScript script;
    script << OP_1 << std::span<const unsigned char>{key};
    return script;
}

/** A transaction of n witness inputs and n outputs with its spent outputs (taproot or version 0) and precomputed data. */
struct WideTx {
    CMutableTransaction tx;
    std::vector<CTxOut> spent;
    PrecomputedTransactionData data;

    WideTx(size_t n, bool taproot)
    {
        CScript spent_script = TaprootOutput(Bytes(32, 0x33));
        if (!taproot) {
            spent_script = CScript();
            spent_script << OP_0 << Bytes(20, 0x33);
        }
        for (size_t i = 0; i < n; ++i) {
            uint256 prev;
            // Two bytes of the index keep the previous transaction ids distinct up to 65,536
            // inputs; index 1000 gives 0xe8, 0x03.
            prev.begin()[0] = static_cast<unsigned char>(i);
            prev.begin()[1] = static_cast<unsigned char>(i >> 8);
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), static_cast<uint32_t>(i)}, CScript{}, 0xfffffffd);
            // A non-empty witness marks the input as a segwit spend, which Init looks for when
            // deciding what to precompute. Its content plays no part in the hashes.
            tx.vin.back().scriptWitness.stack = {{0x01}};
            tx.vout.emplace_back(1000 + static_cast<CAmount>(i), TaprootOutput(Bytes(32, 0x22)));
            spent.emplace_back(5000, spent_script);
        }
        // This has to come last: the shared hashes cover all inputs, outputs and spent outputs, so
        // a later change to tx would leave data describing a different transaction.
        data.Init(tx, std::vector<CTxOut>{spent});
    }
};

// Used both to store a row and to look it up, so the two spellings cannot drift apart; "v0" with
// 1000 gives "v0/1000".
std::string RowKey(const std::string& name, int64_t n) { return name + "/" + std::to_string(n); }

/** Reports time per input and, from n = 10 on, the ratio of this row's best per-input time to the 10-input row. */
template <typename HashInput>
void PerInputRow(benchmark::State& state, const std::string& name, HashInput&& hash_input)
{
    // One iteration hashes all n inputs, and the timer divides by n. A ratio near 1 therefore
    // means the cost of one input does not depend on the transaction's size.
    const int64_t n = state.range(0);
    CpuRowTimer timer{state};
    for (auto _ : state) {
        for (int64_t i = 0; i < n; ++i) benchmark::DoNotOptimize(hash_input(static_cast<uint32_t>(i)));
    }
    const double best = timer.Finish(RowKey(name, n), static_cast<double>(n));
    // The lookup follows Finish so that the 10-input row can find its own result. When no such row
    // has run, the counter is left out instead of dividing by zero.
    const double at_ten = BestNsPerItem(RowKey(name, 10));
    if (at_ten > 0) state.counters["x_at_10"] = best / at_ten;
    state.SetItemsProcessed(state.iterations() * n);
}

const CScript& KeyHashCode()
{
    // Built once, so assembling the script is not charged to each hash. This pay-to-pubkey-hash
    // form is the script code that a version 0 key-hash spend signs.
    static const CScript code = [] {
        CScript script;
        script << OP_DUP << OP_HASH160 << Bytes(20, 0x44) << OP_EQUALVERIFY << OP_CHECKSIG;
        return script;
    }();
    return code;
}

void SighashWitnessV0PerInput(benchmark::State& state)
{
    const WideTx w(static_cast<size_t>(state.range(0)), /*taproot=*/false);
    PerInputRow(state, "v0", [&](uint32_t i) {
        // Passing w.data lets the call reuse the hashes over all prevouts, sequences and outputs,
        // so an input costs about the same at 2,000 inputs as at 10. The amount of 5000 matches
        // the spent outputs in WideTx.
        return SignatureHash(KeyHashCode(), w.tx, i, 1, 5000, SigVersion::WITNESS_V0, &w.data);
    });
}
BENCHMARK(SighashWitnessV0PerInput)->Arg(10)->Arg(100)->Arg(1000)->Arg(2000);

void SighashSchnorrPerInput(benchmark::State& state)
{
    const WideTx w(static_cast<size_t>(state.range(0)), /*taproot=*/true);
    PerInputRow(state, "taproot", [&](uint32_t i) {
        ScriptExecutionData execdata;
        execdata.m_annex_init = true;
        uint256 hash;
        // Hash type 0 is taproot's default and commits to all inputs and outputs. ABORT stops the
        // program if the precomputed data is missing, so a broken fixture cannot pass for a fast
        // row.
        SignatureHashSchnorr(hash, execdata, w.tx, i, 0, SigVersion::TAPROOT, w.data, MissingDataBehavior::ABORT);
        return hash;
    });
}
BENCHMARK(SighashSchnorrPerInput)->Arg(10)->Arg(100)->Arg(1000)->Arg(2000);

// Reads the calling thread's CPU time, which excludes periods when the thread is not scheduled.
// Only the difference between two readings on the same thread has a meaning.
double CpuNowNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

/**
 * The per-input time at 2,000 inputs against 10, measured interleaved in one loop (2,000 hashes of
 * each per iteration) so that a changing machine load hits both sides alike. Arg 0: version 0, 1: taproot.
 */
void SighashPerInputRatio(benchmark::State& state)
{
    const bool taproot = state.range(0) != 0;
    const WideTx small(10, taproot);
    const WideTx large(2000, taproot);
    // Both sizes go through this one lambda, so the branch on the kind of hash costs them the
    // same.
    auto hash = [&](const WideTx& w, uint32_t i) {
        if (!taproot) return SignatureHash(KeyHashCode(), w.tx, i, 1, 5000, SigVersion::WITNESS_V0, &w.data);
        ScriptExecutionData execdata;
        execdata.m_annex_init = true;
        uint256 out;
        SignatureHashSchnorr(out, execdata, w.tx, i, 0, SigVersion::TAPROOT, w.data, MissingDataBehavior::ABORT);
        return out;
    };
    double small_ns = 0;
    double large_ns = 0;
    for (auto _ : state) {
        const double start = CpuNowNs();
        // 200 rounds of 10 inputs make 2,000 hashes, as many as the single pass over the large
        // transaction.
        for (int round = 0; round < 200; ++round) {
            for (uint32_t i = 0; i < 10; ++i) benchmark::DoNotOptimize(hash(small, i));
        }
        // One reading ends the small side and begins the large one, so no time falls between them.
        const double middle = CpuNowNs();
        for (uint32_t i = 0; i < 2000; ++i) benchmark::DoNotOptimize(hash(large, i));
        large_ns += CpuNowNs() - middle;
        small_ns += middle - start;
    }
    state.counters["ns_per_input_10"] = small_ns / (2000.0 * static_cast<double>(state.iterations()));
    state.counters["ns_per_input_2000"] = large_ns / (2000.0 * static_cast<double>(state.iterations()));
    // Both sums cover the same number of hashes, so they can be divided directly; 1 means no
    // growth with the transaction's size.
    state.counters["x_2000_vs_10"] = large_ns / small_ns;
}
BENCHMARK(SighashPerInputRatio)->Arg(0)->Arg(1);

// Legacy hashing is linear in the transaction per input, so quadratic per transaction: reported only.
void SighashLegacyPerInput(benchmark::State& state)
{
    const WideTx w(static_cast<size_t>(state.range(0)), /*taproot=*/false);
    // No precomputed data is passed: each legacy hash serializes the transaction again, so x_at_10
    // rises with n. The amount is 0 because this kind of hash does not commit to it.
    PerInputRow(state, "legacy", [&](uint32_t i) { return SignatureHash(KeyHashCode(), w.tx, i, 1, 0, SigVersion::BASE); });
}
BENCHMARK(SighashLegacyPerInput)->Arg(10)->Arg(100)->Arg(1000)->Arg(2000);

/** A second legacy hash of one input with another hash type of the same class: from scratch or from the midstate. */
void SighashLegacyMidstate(benchmark::State& state)
{
    const bool use_cache = state.range(1) != 0;
    const WideTx w(static_cast<size_t>(state.range(0)), /*taproot=*/false);
    for (auto _ : state) {
        // A new cache per iteration keeps the first hash a miss. Declared outside the loop, it
        // would already hold the midstate from the second iteration on, and both hashes would be
        // short.
        SighashMidstateCache cache;
        benchmark::DoNotOptimize(SignatureHash(KeyHashCode(), w.tx, 0, 1, 0, SigVersion::BASE, nullptr, use_cache ? &cache : nullptr));
        // 0x41 & 0x1f is 1, so the same parts of the transaction are serialized as for type 1 and
        // only the type appended at the end differs. That is why the work of the first call can be
        // reused.
        benchmark::DoNotOptimize(SignatureHash(KeyHashCode(), w.tx, 0, 0x41, 0, SigVersion::BASE, nullptr, use_cache ? &cache : nullptr));
    }
}
// Gives four rows: 10 and 1000 inputs, each without and with the cache.
BENCHMARK(SighashLegacyMidstate)->ArgsProduct({{10, 1000}, {0, 1}});

/** One signed input of each kind the raw comparisons need, made with the curve library. */
struct Signed {
    // Creating keys and signing need a context made at run time; the verifying rows can use
    // secp256k1_context_static.
    secp256k1_context* ctx{secp256k1_context_create(SECP256K1_CONTEXT_NONE)};
    std::array<unsigned char, 32> secret{};
    Bytes pubkey;
    Bytes xonly;
    uint256 hash;
    Bytes der;
    Bytes schnorr;

    Signed()
    {
        secret.fill(0x5c);
        hash.begin()[0] = 0x77;
        secp256k1_pubkey pub;
        Require(secp256k1_ec_pubkey_create(ctx, &pub, secret.data()));
        pubkey.resize(33);
        // The length goes in as the buffer's capacity and comes back as the number of bytes
        // written.
        size_t len = 33;
        secp256k1_ec_pubkey_serialize(ctx, pubkey.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
        secp256k1_ecdsa_signature sig;
        Require(secp256k1_ecdsa_sign(ctx, &sig, hash.begin(), secret.data(), nullptr, nullptr));
        der.resize(72);
        len = der.size();
        secp256k1_ecdsa_signature_serialize_der(ctx, der.data(), &len, &sig);
        // DER signatures vary in length, so the 72-byte buffer is cut to what was written;
        // leftover bytes would not belong to the encoding.
        der.resize(len);
        secp256k1_keypair keypair;
        Require(secp256k1_keypair_create(ctx, &keypair, secret.data()));
        secp256k1_xonly_pubkey x;
        secp256k1_keypair_xonly_pub(ctx, &x, nullptr, &keypair);
        xonly.resize(32);
        secp256k1_xonly_pubkey_serialize(ctx, xonly.data(), &x);
        schnorr.resize(64);
        Require(secp256k1_schnorrsig_sign32(ctx, schnorr.data(), hash.begin(), &keypair, nullptr));
    }
    // The context is owned through a raw pointer, so a copied Signed would destroy it twice. Use
    // the one instance by reference through S().
    ~Signed() { secp256k1_context_destroy(ctx); }
};

const Signed& S()
{
    // Created on first use and shared by the Schnorr rows and SignedSpend, so they all work with
    // the same key.
    static const Signed s;
    return s;
}

/** Makes the checker's protected raw verifiers callable. */
class ExposedChecker : public TransactionSignatureChecker
{
public:
    using TransactionSignatureChecker::TransactionSignatureChecker;
    using TransactionSignatureChecker::VerifyECDSASignature;
    using TransactionSignatureChecker::VerifySchnorrSignature;
};

// The raw verifiers are given their hash directly and need no transaction, but the checker's
// constructor takes a pointer to one. A static object outlives every checker that holds it.
const CTransaction& EmptyTx()
{
    static const CTransaction tx{CMutableTransaction{}};
    return tx;
}

/** Times verify() under key; with raw_key, also reports this row's throughput relative to that raw-library row. */
template <typename Verify>
void VerifyRow(benchmark::State& state, const std::string& key, const std::string& raw_key, Verify&& verify)
{
    CpuRowTimer timer{state};
    for (auto _ : state) benchmark::DoNotOptimize(verify());
    const double best = timer.Finish(key, 1);
    // An empty raw_key marks a row that is itself the reference and gets no ratio. Otherwise a raw
    // time of 40,000 ns against 50,000 ns here gives 0.8, or 80 percent of the library's
    // throughput.
    const double raw = raw_key.empty() ? 0 : BestNsPerItem(raw_key);
    if (raw > 0) state.counters["x_raw_throughput"] = raw / best;
}

/**
 * Parses key and signature and verifies, cycling through the same 200 inputs' signatures, hashes
 * and keys as RawEcdsaVerifyParsedOnce: the fair reference for one input of block connection.
 */
void RawEcdsaParseAndVerify(benchmark::State& state)
{
    const std::vector<signed_spends::EcdsaSample>& samples{signed_spends::EcdsaSamples()};
    size_t i{0};
    VerifyRow(state, "raw_ecdsa", "", [&] {
        const signed_spends::EcdsaSample& sample{samples[i]};
        // Moves on after each call and wraps at the end, so successive verifications meet
        // different keys and signatures.
        i = (i + 1) % samples.size();
        secp256k1_pubkey pub;
        secp256k1_ecdsa_signature parsed;
        secp256k1_ecdsa_signature normalized;
        const int parsed_key = secp256k1_ec_pubkey_parse(secp256k1_context_static, &pub, sample.pubkey.data(), sample.pubkey.size());
        const int parsed_sig = secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &parsed, sample.der.data(), sample.der.size());
        // secp256k1_ecdsa_verify accepts only signatures with a low S value, so a valid one with a
        // high S would fail without this step.
        secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &normalized, &parsed);
        return parsed_key && parsed_sig && secp256k1_ecdsa_verify(secp256k1_context_static, &normalized, sample.hash.begin(), &pub);
    });
}
BENCHMARK(RawEcdsaParseAndVerify);

/** The same cycle through the checker, so its ratio to the raw row compares like with like. */
void CheckerVerifyECDSASignature(benchmark::State& state)
{
    const ExposedChecker checker(&EmptyTx(), 0, 0, MissingDataBehavior::FAIL_CHECK);
    const std::vector<signed_spends::EcdsaSample>& samples{signed_spends::EcdsaSamples()};
    std::vector<CPubKey> keys;
    // The conversion to CPubKey is done before timing. Keys keep the order of the samples, so one
    // index selects a matching pair.
    for (const signed_spends::EcdsaSample& sample : samples) keys.emplace_back(sample.pubkey);
    size_t i{0};
    VerifyRow(state, "checker_ecdsa", "raw_ecdsa", [&] {
        // The index is saved before it advances, so that signature, key and hash come from the
        // same sample.
        const size_t at{i};
        i = (i + 1) % samples.size();
        return checker.VerifyECDSASignature(samples[at].der, keys[at], samples[at].hash);
    });
}
BENCHMARK(CheckerVerifyECDSASignature);

void RawSchnorrVerify(benchmark::State& state)
{
    const Signed& s = S();
    VerifyRow(state, "raw_schnorr", "", [&] {
        // Parsing the key is timed along with the verification, as in the raw ECDSA row. Unlike
        // that row, this one repeats a single signature.
        secp256k1_xonly_pubkey pub;
        const int parsed_key = secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pub, s.xonly.data());
        return parsed_key && secp256k1_schnorrsig_verify(secp256k1_context_static, s.schnorr.data(), s.hash.begin(), 32, &pub);
    });
}
BENCHMARK(RawSchnorrVerify);

void CheckerVerifySchnorrSignature(benchmark::State& state)
{
    const Signed& s = S();
    const ExposedChecker checker(&EmptyTx(), 0, 0, MissingDataBehavior::FAIL_CHECK);
    const XOnlyPubKey pubkey{s.xonly};
    VerifyRow(state, "checker_schnorr", "raw_schnorr", [&] { return checker.VerifySchnorrSignature(s.schnorr, pubkey, s.hash); });
}
BENCHMARK(CheckerVerifySchnorrSignature);

// Hashes the four bytes of the number, which gives entries as evenly spread as real cache keys.
// The same number gives the same entry, so other rows can rebuild what was added without storing
// it.
uint256 EntryNumber(uint32_t i)
{
    uint256 entry;
    CSHA256().Write(reinterpret_cast<const unsigned char*>(&i), sizeof(i)).Finalize(entry.begin());
    return entry;
}

/** One cache for all rows and threads: 32 MiB (a million slots), a quarter filled; never destroyed. */
SignatureCache& SharedCache()
{
    // C++ runs this initializer once even when eight benchmark threads arrive together; the others
    // wait until the cache is filled.
    static SignatureCache* const cache = [] {
        // 32 << 20 is 33,554,432 bytes, which at 32 bytes an entry makes 1,048,576 slots; the
        // 250,000 entries take about 24 percent of them.
        auto* c = new SignatureCache{32 << 20};
        for (uint32_t i = 0; i < 250'000; ++i) c->Add(EntryNumber(i));
        return c;
    }();
    return *cache;
}

/** Entries made before timing: the first are in SharedCache, those from 1,000,000,000 on are not. */
const std::vector<uint256>& Entries(bool hits)
{
    static const auto make = [](uint32_t first) {
        std::vector<uint256> entries;
        // Steps of 3 reach 196,605 at most, below the 250,000 numbers added to SharedCache. The
        // misses end at 1,000,196,605, short of the 2,000,000,000 where
        // SignatureCacheAddWithReaders begins, so its inserts do not turn them into hits.
        for (uint32_t i = 0; i < 65'536; ++i) entries.push_back(EntryNumber(first + i * 3));
        return entries;
    };
    static const std::vector<uint256> hit_entries = make(0);
    static const std::vector<uint256> miss_entries = make(1'000'000'000U);
    return hits ? hit_entries : miss_entries;
}

void SignatureCacheContains(benchmark::State& state, bool hits)
{
    SignatureCache& cache = SharedCache();
    const std::vector<uint256>& entries = Entries(hits);
    // Starts the threads 4,099 entries apart, with thread 7 at 28,693, so they do not ask for the
    // same entry in step.
    size_t i = static_cast<size_t>(state.thread_index()) * 4099;
    for (auto _ : state) benchmark::DoNotOptimize(cache.Contains(entries[i++ % entries.size()], false));
}
BENCHMARK_CAPTURE(SignatureCacheContains, hit, true)->Threads(1)->Threads(8);
BENCHMARK_CAPTURE(SignatureCacheContains, miss, false)->Threads(1)->Threads(8);

// Thread 0 adds new entries while the other threads (none, or seven) look up hits: the writer's time per Add.
void SignatureCacheAddWithReaders(benchmark::State& state)
{
    SignatureCache& cache = SharedCache();
    if (state.thread_index() == 0) {
        static const std::vector<uint256> fresh = [] {
            std::vector<uint256> entries;
            // The numbers run to 2,000,999,999, which still fits in 32 bits and overlaps neither
            // the initial fill nor the misses.
            for (uint32_t i = 0; i < 1'000'000; ++i) entries.push_back(EntryNumber(2'000'000'000U + i));
            return entries;
        }();
        // Only thread 0 enters this branch, so the static index needs no lock.
        static size_t i = 0; // later runs add entries not added before
        for (auto _ : state) cache.Add(fresh[i++ % fresh.size()]);
    } else {
        const std::vector<uint256>& entries = Entries(true);
        size_t i = static_cast<size_t>(state.thread_index()) * 4099;
        for (auto _ : state) benchmark::DoNotOptimize(cache.Contains(entries[i++ % entries.size()], false));
    }
}
BENCHMARK(SignatureCacheAddWithReaders)->Threads(1)->Threads(8);

/** A one-input transaction spending a P2WPKH or taproot key-path output, signed, with its checker's data. */
struct SignedSpend {
    CMutableTransaction mtx;
    // Made after signing, because a CTransaction cannot be changed once built and must already
    // carry the final witness.
    std::unique_ptr<CTransaction> tx;
    CTxOut spent;
    PrecomputedTransactionData data;

    explicit SignedSpend(bool taproot)
    {
        const Signed& s = S();
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{}), 0}, CScript{}, 0xfffffffd);
        // Stands in until the signature exists. Signature hashes do not cover the witness, so
        // replacing it later does not invalidate the signature.
        mtx.vin[0].scriptWitness.stack = {{0x01}};
        mtx.vout.emplace_back(4000, TaprootOutput(Bytes(32, 0x22)));
        if (taproot) {
            // The key-path output key of s's key with no tree, tweaked here with the curve library.
            secp256k1_keypair keypair;
            Require(secp256k1_keypair_create(s.ctx, &keypair, s.secret.data()));
            // The tweak is the tagged hash of the x-only key alone; with a script tree, the Merkle
            // root would follow the key.
            HashWriter tweak_hasher = MakeTaggedHasher("TapTweak");
            tweak_hasher.write(std::as_bytes(std::span{s.xonly}));
            const uint256 tweak = tweak_hasher.GetSHA256();
            // Tweaks the secret key along with the public one, so the keypair can sign for the
            // output key placed in the script.
            Require(secp256k1_keypair_xonly_tweak_add(s.ctx, &keypair, tweak.begin()));
            secp256k1_xonly_pubkey out;
            secp256k1_keypair_xonly_pub(s.ctx, &out, nullptr, &keypair);
            Bytes output_key(32);
            secp256k1_xonly_pubkey_serialize(s.ctx, output_key.data(), &out);
            spent = CTxOut{5000, TaprootOutput(output_key)};
            // The taproot hash commits to the amounts and scripts of the spent outputs, so they
            // must be supplied before hashing.
            data.Init(mtx, {spent});
            ScriptExecutionData execdata;
            execdata.m_annex_init = true;
            uint256 hash;
            SignatureHashSchnorr(hash, execdata, mtx, 0, 0, SigVersion::TAPROOT, data, MissingDataBehavior::ABORT);
            Bytes sig(64);
            Require(secp256k1_schnorrsig_sign32(s.ctx, sig.data(), hash.begin(), &keypair, nullptr));
            // A 64-byte signature without a type byte means hash type 0, the type used for the
            // hash above.
            mtx.vin[0].scriptWitness.stack = {sig};
        } else {
            const uint160 key_hash = Hash160(s.pubkey);
            CScript program;
            program << OP_0 << std::span<const unsigned char>{key_hash.begin(), 20};
            spent = CTxOut{5000, program};
            CScript code;
            code << OP_DUP << OP_HASH160 << std::span<const unsigned char>{key_hash.begin(), 20} << OP_EQUALVERIFY << OP_CHECKSIG;
            // The hash commits to the amount, so 5000 must equal the value in spent, which the
            // checker is given later. Precomputed data is not needed for a single hash.
            const uint256 hash = SignatureHash(code, mtx, 0, 1, 5000, SigVersion::WITNESS_V0);
            secp256k1_ecdsa_signature sig;
            Require(secp256k1_ecdsa_sign(s.ctx, &sig, hash.begin(), s.secret.data(), nullptr, nullptr));
            Bytes der(72);
            size_t len = der.size();
            secp256k1_ecdsa_signature_serialize_der(s.ctx, der.data(), &len, &sig);
            der.resize(len);
            // The hash type follows the DER bytes and must be the one that was signed, here 1; the
            // checker reads it from there to recompute the hash.
            der.push_back(1);
            mtx.vin[0].scriptWitness.stack = {der, s.pubkey};
        }
        tx = std::make_unique<CTransaction>(mtx);
        // The taproot branch has already filled data from mtx for signing. Starting from an empty
        // object gives both branches the same state before Init.
        data = PrecomputedTransactionData{};
        data.Init(*tx, {spent});
    }
};

void VerifyScriptInput(benchmark::State& state)
{
    const SignedSpend spend(state.range(0) != 0);
    const CTxIn& txin = spend.tx->vin[0];
    // The checker refers to spend's transaction and data, so spend must outlive it. It is given no
    // signature cache, so each iteration pays for the full curve check.
    const TransactionSignatureChecker checker(spend.tx.get(), 0, spend.spent.nValue, spend.data, MissingDataBehavior::ABORT);
    for (auto _ : state) {
        ScriptError_t error;
        // A rejected input ends the row with the script error, so the time of an early failure is
        // not reported as a verification.
        if (!VerifyScript(txin.scriptSig, spend.spent.scriptPubKey, &txin.scriptWitness, 0x1FFFDF, checker, &error)) {
            state.SkipWithError(ScriptErrorString(error).c_str());
            break;
        }
    }
}
// 0: P2WPKH, 1: taproot key path.
BENCHMARK(VerifyScriptInput)->Arg(0)->Arg(1);

} // namespace
