// A descriptor key manager's two costs that grow with a wallet: rebuilding its maps from a loaded
// cache (with each position's key stored, and with the parent alone as older files hold it, for a
// key-hash and a taproot descriptor), and signing many inputs through the manager (each key from a
// kept parent, the signer's check in place).
#include <bench/signing_context.h>
#include <chainparams.h>
#include <coins.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/chaintype.h>
#include <test/util/test_wallet_storage.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/stored_keys.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using wallet::DescriptorScriptPubKeyMan;
using wallet::WalletDescriptor;

// Range end of the load benchmark's descriptor and also its item count per iteration, so the
// reported rate is positions per second.
constexpr int32_t POSITIONS{10'000};

/** The storage of a manager that is thrown away after each run: the scripts it reports go nowhere. */
class QuietStorage final : public wallet::TestWalletStorage
{
public:
    QuietStorage() : TestWalletStorage{"bench", wallet::WALLET_FLAG_DESCRIPTORS} {}
    void OnScriptsToppedUp(std::span<const CScript>, wallet::ScriptPubKeyMan*) override {}
};

// One descriptor with everything a load run reads, kept so the timed loop derives nothing for its
// own input. The full cache serves only to build the blocks; both kinds of load row are handed the
// parent-only cache and differ in whether the blocks come with it.
struct LoadCase {
    std::shared_ptr<Descriptor> descriptor;
    DescriptorCache with_positions;
    DescriptorCache parent_only;
    /** The range's stored blocks, as a top-up writes them. */
    std::vector<std::pair<uint32_t, std::vector<unsigned char>>> blocks;
};

// Builds the case for one descriptor kind on first use and returns the same object afterwards. Map
// nodes do not move, so a reference handed out earlier stays valid when the other kind is added.
const LoadCase& Case(bool taproot)
{
    static std::map<bool, LoadCase> cases;
    auto [it, inserted]{cases.try_emplace(taproot)};
    if (!inserted) return it->second;
    EnsureSigningContext();
    SelectChainParams(ChainType::REGTEST);
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{0x3c}));
    const std::string text{(taproot ? "tr(" : "wpkh(") + EncodeExtKey(master) + (taproot ? "/86h/1h/0h/0/*)" : "/84h/1h/0h/0/*)")};
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor(text, keys, error)};
    if (parsed.size() != 1) throw std::runtime_error{"descriptor: " + error};
    LoadCase& c{it->second};
    c.descriptor = std::move(parsed.front());
    for (int32_t pos = 0; pos < POSITIONS; ++pos) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        if (!c.descriptor->Expand(pos, keys, scripts, out, &c.with_positions)) throw std::runtime_error{"expand"};
    }
    // Copies the parent and last hardened keys but not the per-position ones, so a load from this
    // cache alone has to derive the final unhardened step for each position.
    for (const auto& [index, xpub] : c.with_positions.GetCachedParentExtPubKeys()) c.parent_only.CacheParentExtPubKey(index, xpub);
    for (const auto& [index, xpub] : c.with_positions.GetCachedLastHardenedExtPubKeys()) c.parent_only.CacheLastHardenedExtPubKey(index, xpub);
    const uint256 id{DescriptorID(*c.descriptor)};
    for (int32_t first = 0; first < POSITIONS; first += wallet::STORED_KEYS_BLOCK) {
        wallet::StoredKeysBlock block{first, {}};
        // The upper bound is clamped, so the last block is shorter when the block size does not
        // divide the range.
        for (int32_t pos = first; pos < std::min(POSITIONS, first + wallet::STORED_KEYS_BLOCK); ++pos) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            // Expands from the cache filled above, so no private key is needed here.
            if (!c.descriptor->ExpandFromCache(pos, c.with_positions, scripts, out)) throw std::runtime_error{"expand"};
            block.positions.push_back(std::move(scripts));
        }
        c.blocks.emplace_back(wallet::StoredKeysBlockIndex(first), wallet::EncodeStoredKeys(id, c.parent_only, block));
    }
    return c;
}

void DescriptorManagerLoadCache(benchmark::State& state)
{
    const bool taproot{state.range(0) != 0};
    const bool stored_positions{state.range(1) != 0};
    const LoadCase& c{Case(taproot)};
    state.SetLabel(std::string{taproot ? "tr" : "wpkh"} + (stored_positions ? ", positions stored" : ", parent only"));
    QuietStorage storage;
    // Next index 9,000 plus the key pool of 1,000 comes to 10,000, exactly the range end.
    const WalletDescriptor descriptor{c.descriptor, 0, 0, POSITIONS, POSITIONS - 1000};
    for (auto _ : state) {
        // A new manager for each iteration starts with empty maps; its construction and
        // destruction are part of the measured time.
        DescriptorScriptPubKeyMan manager{storage, descriptor, 1000};
        // Both arms of the conditional yield a temporary vector, so the stored row's time includes
        // copying the blocks.
        manager.BeginLoadCache(c.parent_only, stored_positions ? c.blocks : decltype(c.blocks){}, false, nullptr, nullptr);
        if (!manager.FinishLoadCache(nullptr)) state.SkipWithError("stopped");
        benchmark::DoNotOptimize(manager.MaxCachedIndex());
    }
    state.SetItemsProcessed(state.iterations() * POSITIONS);
}
// Four rows: each descriptor kind, once with stored positions and once with the parent only.
BENCHMARK(DescriptorManagerLoadCache)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond);

void DescriptorManagerSignInputs(benchmark::State& state)
{
    const size_t inputs{static_cast<size_t>(state.range(0))};
    EnsureSigningContext();
    SelectChainParams(ChainType::REGTEST);
    QuietStorage storage;
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{0x3d}));
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor("wpkh(" + EncodeExtKey(master) + "/84h/1h/0h/0/*)", keys, error)};
    if (parsed.size() != 1) throw std::runtime_error{"descriptor: " + error};
    // The range starts empty and the pool size equals the input count, so topping up 500 yields
    // 500 scripts, one per input.
    DescriptorScriptPubKeyMan manager{storage, WalletDescriptor{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 0, 0, 0, 0},
                                      static_cast<int64_t>(inputs)};
    // The key has to be in the manager before the top-up, because the cache is still empty and the
    // path has hardened steps.
    for (const auto& [id, key] : keys.keys) manager.AddDescriptorKey(key, key.GetPubKey());
    if (!manager.TopUp()) throw std::runtime_error{"top-up"};
    const auto owned{manager.ScriptPubKeys()};
    CMutableTransaction unsigned_tx;
    std::map<COutPoint, Coin> coins;
    uint32_t n{0};
    for (const CScript& script : owned) {
        // All outpoints share one made-up txid and differ by index. The same outpoint goes into
        // the input and the coin map, since signing finds each input's script and amount through
        // it.
        const COutPoint outpoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x42)}), n++};
        unsigned_tx.vin.emplace_back(outpoint);
        coins.emplace(outpoint, Coin{CTxOut{100'000, script}, 1, false});
    }
    unsigned_tx.vout.emplace_back(50'000, CScript{} << OP_TRUE);
    for (auto _ : state) {
        // Signing writes into the transaction, so each iteration starts from a fresh unsigned
        // copy; reusing one would hand later iterations inputs that already carry signatures.
        CMutableTransaction tx{unsigned_tx};
        std::map<int, bilingual_str> errors;
        // The 1 is SIGHASH_ALL, so each signature commits to all inputs and outputs.
        if (!manager.SignTx(tx, coins, 1, errors)) state.SkipWithError("not signed");
        benchmark::DoNotOptimize(tx.vin.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inputs));
}
BENCHMARK(DescriptorManagerSignInputs)->Arg(500)->Unit(benchmark::kMillisecond);

} // namespace
