// Signed sizes, the anti-fee-sniping lock time and the wallet's available coins.
#include <wallet/spend.h>

#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <policy/virtual_size.h>
#include <script/descriptor_inference.h>
#include <script/solver.h>
#include <script/transaction_checker.h>
#include <serialize.h>
#include <util/check.h>
#include <util/hasher.h>
#include <util/time.h>
#include <util/transaction_hasher.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace wallet {

using interfaces::FoundBlock;

namespace {

/** Previous txid, previous index and sequence: the bytes of every input outside its script. */
constexpr int64_t INPUT_FIXED_BYTES{32 + 4 + 4};
/** Stale when the last processed block is older than this. */
constexpr int64_t MAX_ANTI_FEE_SNIPING_TIP_AGE{8 * 60 * 60};
constexpr uint32_t TRUC_TX_VERSION{3};

bool IsSegwit(const Descriptor& desc)
{
    const std::optional<OutputType> type{desc.GetOutputType()};
    return type && *type != OutputType::LEGACY;
}

int64_t WeightToVsize(int64_t weight) { return VirtualSizeFromWeight(weight, 0, 0); }

} // namespace

std::optional<int64_t> InputWeightEstimate(const Descriptor& desc, const CTxIn* txin, const CCoinControl* coin_control,
                                           bool tx_is_segwit, bool can_grind_r)
{
    const bool use_max_sig{!can_grind_r || (coin_control && txin && coin_control->IsExternalInput(txin->prevout))};
    const std::optional<int64_t> sat_weight{desc.MaxSatisfactionWeight(use_max_sig)};
    const std::optional<int64_t> elems{desc.MaxSatisfactionElems()};
    if (!sat_weight || !elems) return std::nullopt;
    if (IsSegwit(desc)) {
        return *sat_weight + (INPUT_FIXED_BYTES + 1) * WITNESS_SCALE_FACTOR + GetCompactSizeLength(*elems);
    }
    return *sat_weight + (INPUT_FIXED_BYTES + GetCompactSizeLength(*sat_weight / WITNESS_SCALE_FACTOR)) * WITNESS_SCALE_FACTOR +
           (tx_is_segwit ? 1 : 0);
}

std::unique_ptr<Descriptor> DescriptorForScript(const CWallet& wallet, const CCoinControl* coin_control, const CScript& script)
{
    MultiSigningProvider providers;
    for (const ScriptPubKeyMan* spk_man : wallet.ScriptPubKeyMansForScript(script)) {
        if (auto provider{spk_man->SolvingProviderFor(script)}) providers.AppendProvider(std::move(provider));
    }
    if (coin_control) providers.AppendProvider(std::make_unique<FlatSigningProvider>(coin_control->m_solving_provider));
    return InferDescriptor(script, providers);
}

int MaxSignedInputSize(const CTxOut& txout, const COutPoint&, const SigningProvider* provider, bool can_grind_r,
                       const CCoinControl* coin_control)
{
    if (!provider) return -1;
    const std::unique_ptr<Descriptor> desc{InferDescriptor(txout.scriptPubKey, *provider)};
    if (!desc) return -1;
    const std::optional<int64_t> weight{InputWeightEstimate(*desc, nullptr, coin_control, /*tx_is_segwit=*/true, can_grind_r)};
    if (!weight) return -1;
    return static_cast<int>(WeightToVsize(*weight));
}

int MaxSignedInputSize(const CTxOut& txout, const CWallet& wallet, const CCoinControl* coin_control)
{
    const std::unique_ptr<SigningProvider> provider{wallet.SolvingDataForScript(txout.scriptPubKey)};
    return MaxSignedInputSize(txout, COutPoint{}, provider.get(), wallet.CanGrindLowR(), coin_control);
}

SignedTxSize EstimateSignedTxSizeWithOutputs(const CTransaction& tx, const CWallet& wallet, const std::vector<CTxOut>& txouts,
                                             const CCoinControl* coin_control)
{
    int64_t weight{(4 + 4 + GetCompactSizeLength(tx.vin.size()) + GetCompactSizeLength(tx.vout.size())) * WITNESS_SCALE_FACTOR};
    // A descriptor is inferred once per spent output and reused for its input's weight.
    std::vector<std::unique_ptr<Descriptor>> descs;
    descs.reserve(txouts.size());
    bool is_segwit{false};
    for (const CTxOut& txout : txouts) {
        descs.push_back(DescriptorForScript(wallet, coin_control, txout.scriptPubKey));
        if (descs.back() && IsSegwit(*descs.back())) is_segwit = true;
    }
    if (is_segwit) weight += 2;
    for (const CTxOut& txout : tx.vout) {
        weight += int64_t(GetSerializeSize(txout)) * WITNESS_SCALE_FACTOR;
    }
    const bool can_grind_r{wallet.CanGrindLowR()};
    for (size_t i = 0; i < txouts.size(); ++i) {
        const CTxIn& txin{tx.vin[i]};
        if (coin_control) {
            if (const std::optional<int64_t> recorded{coin_control->InputWeightOf(txin.prevout)}) {
                weight += *recorded;
                continue;
            }
        }
        if (!descs[i]) return {};
        const std::optional<int64_t> input_weight{InputWeightEstimate(*descs[i], &txin, coin_control, is_segwit, can_grind_r)};
        if (!input_weight) return {};
        weight += *input_weight;
    }
    return {WeightToVsize(weight), weight};
}

SignedTxSize EstimateSignedTxSize(const CTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control)
{
    std::vector<CTxOut> txouts;
    txouts.reserve(tx.vin.size());
    for (const CTxIn& txin : tx.vin) {
        if (const CWalletTx* prev{wallet.GetWalletTx(txin.prevout.hash)}) {
            txouts.push_back(prev->tx->vout.at(txin.prevout.n));
        } else if (const std::optional<CTxOut> external{coin_control ? coin_control->ExternalOutputOf(txin.prevout) : std::nullopt}) {
            txouts.push_back(*external);
        } else {
            return {};
        }
    }
    return EstimateSignedTxSizeWithOutputs(tx, wallet, txouts, coin_control);
}

bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash)
{
    if (chain.inInitialBlockDownload()) return false;
    int64_t block_time;
    CHECK_NONFATAL(chain.findBlock(block_hash, FoundBlock().time(block_time)));
    return block_time >= GetTimeSeconds() - MAX_ANTI_FEE_SNIPING_TIP_AGE;
}

void ApplyAntiFeeSnipingLockTime(CMutableTransaction& tx, FastRandomContext& rng, interfaces::Chain& chain,
                                 const uint256& block_hash, int block_height)
{
    Assert(!tx.vin.empty());
    if (IsCurrentForAntiFeeSniping(chain, block_hash)) {
        tx.nLockTime = block_height;
        // Now and then a lower height, so transactions delayed on purpose do not stand out.
        if (rng.Below(10) == 0) {
            tx.nLockTime = std::max(0, block_height - int(rng.Below(100)));
        }
    } else {
        tx.nLockTime = 0;
    }
    Assert(tx.nLockTime < LOCKTIME_THRESHOLD);
    Assert(tx.nLockTime <= uint64_t(block_height));
    for (const CTxIn& in : tx.vin) {
        Assert(in.nSequence != CTxIn::SEQUENCE_FINAL);
        if (in.nSequence == CTxIn::SEQUENCE_FINAL - 1) continue;
        if (in.nSequence == CTxIn::SEQUENCE_FINAL - 2) continue;
        Assert(false);
    }
}

const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint)
{
    AssertLockHeld(wallet.cs_wallet);
    const CTransaction* tx{Assert(wallet.GetWalletTx(outpoint.hash))->tx.get()};
    uint32_t n{outpoint.n};
    while (wallet.OutputIsChange(tx->vout[n]) && !tx->vin.empty()) {
        const COutPoint& prevout{tx->vin[0].prevout};
        const CWalletTx* prev{wallet.GetWalletTx(prevout.hash)};
        if (!prev || prev->tx->vout.size() <= prevout.n || !wallet.IsMine(prev->tx->vout[prevout.n])) break;
        tx = prev->tx.get();
        n = prevout.n;
    }
    return tx->vout[n];
}

void CoinsByType::AddCoin(OutputType type, const COutput& coin)
{
    by_type[type].push_back(coin);
    total_value += coin.txout.nValue;
    if (coin.effective_value) {
        total_effective_value = total_effective_value.value_or(0) + *coin.effective_value;
    }
}

size_t CoinsByType::CoinCount() const
{
    size_t count{0};
    for (const auto& [type, coins] : by_type) count += coins.size();
    return count;
}

std::vector<COutput> CoinsByType::AllOutputs() const
{
    std::vector<COutput> all;
    all.reserve(CoinCount());
    for (const auto& [type, coins] : by_type) all.insert(all.end(), coins.begin(), coins.end());
    return all;
}

void CoinsByType::ShuffleCoins(FastRandomContext& rng)
{
    for (auto& [type, coins] : by_type) std::shuffle(coins.begin(), coins.end(), rng);
}

void CoinsByType::RemoveCoins(const std::set<COutPoint>& outpoints)
{
    for (auto& [type, coins] : by_type) {
        std::erase_if(coins, [&](const COutput& coin) {
            if (!outpoints.contains(coin.outpoint)) return false;
            total_value -= coin.txout.nValue;
            if (coin.effective_value && total_effective_value) *total_effective_value -= *coin.effective_value;
            return true;
        });
    }
}

CoinsByType CollectAvailableCoins(const CWallet& wallet, const CCoinControl* coin_control, std::optional<CFeeRate> feerate,
                                  const AvailableCoinsFilter& filter)
{
    AssertLockHeld(wallet.cs_wallet);
    const bool allow_used_addresses{!wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE) || (coin_control && !coin_control->m_avoid_reuse)};
    const int min_depth{coin_control ? coin_control->m_min_conf : 0};
    const int max_depth{coin_control ? coin_control->m_max_conf : 9999999};
    const bool only_safe{!(coin_control && coin_control->m_include_unsafe)};
    const uint32_t requested_version{coin_control ? coin_control->m_version : 2};
    const bool can_grind_r{wallet.CanGrindLowR()};

    CoinsByType result;
    std::vector<COutPoint> collected;
    TrustedParents trusted_parents;
    struct TxVerdict {
        bool passed{false};
        bool safe{false};
        int depth{0};
    };
    std::unordered_map<Txid, TxVerdict, SaltedTxidHasher> verdicts;
    struct HeldBack {
        Txid txid;
        OutputType type;
        COutput coin;
    };
    std::vector<HeldBack> held_back;
    std::unordered_map<Txid, CAmount, SaltedTxidHasher> held_back_totals;
    // First met among equal totals wins, so the order of first sight is kept apart from the map.
    std::vector<Txid> held_back_order;

    for (const auto& [outpoint, owned] : wallet.m_owned_outputs) {
        const CWalletTx& wtx{owned.wtx};
        const CTxOut& txout{owned.txout};
        const Txid& txid{outpoint.hash};
        auto [verdict, first_sight]{verdicts.try_emplace(txid)};
        if (!first_sight && !verdict->second.passed) continue;
        if (first_sight) {
            const int depth{wallet.TxConfirmationDepth(wtx)};
            // A negative depth is tested first: the coinbase test stops the program on one.
            if (depth < 0) continue;
            if (!filter.allow_immature_coinbase && wallet.IsImmatureCoinbaseTx(wtx)) continue;
            bool safe;
            if (depth == 0) {
                if (!wtx.InMempool()) continue;
                safe = IsTxTrusted(wallet, wtx, trusted_parents);
                if (wtx.mapValue.contains("replaces_txid")) safe = false;
                if (wtx.mapValue.contains("replaced_by_txid")) safe = false;
                if (filter.match_tx_version_rules) {
                    if (requested_version == TRUC_TX_VERSION) {
                        if (wtx.tx->version != TRUC_TX_VERSION || wtx.truc_child_in_mempool) continue;
                        size_t ancestors, descendants;
                        wallet.chain().mempoolAncestry(txid, ancestors, descendants);
                        if (ancestors > 1) continue;
                    } else if (wtx.tx->version == TRUC_TX_VERSION) {
                        continue;
                    }
                }
            } else {
                safe = IsTxTrusted(wallet, wtx, trusted_parents);
            }
            if (only_safe && !safe) continue;
            if (depth < min_depth || depth > max_depth) continue;
            verdict->second = {true, safe, depth};
        }

        if (txout.nValue < filter.min_value || txout.nValue > filter.max_value) continue;
        if (coin_control && coin_control->HasSelectedInputs() && coin_control->IsInputSelected(outpoint)) continue;
        if (filter.exclude_locked && wallet.IsOutpointLocked(outpoint)) continue;
        if (wallet.IsOutpointSpent(outpoint)) continue;
        if (!allow_used_addresses && wallet.IsScriptDestinationUsed(txout.scriptPubKey)) continue;

        const int depth{verdict->second.depth};
        const bool from_me{wallet.CachedIsFromMe(wtx)};
        const std::unique_ptr<SigningProvider> provider{wallet.SolvingDataForScript(txout.scriptPubKey)};
        const int input_bytes{MaxSignedInputSize(txout, COutPoint{}, provider.get(), can_grind_r, coin_control)};
        const bool solvable{input_bytes >= 0};

        std::vector<std::vector<unsigned char>> solutions;
        OutputScriptKind kind{ClassifyOutputScript(txout.scriptPubKey, solutions)};
        bool wrapped{false};
        if (kind == OutputScriptKind::SCRIPTHASH && solvable) {
            CScript redeem_script;
            if (!provider->GetCScript(CScriptID{uint160{solutions[0]}}, redeem_script)) continue;
            kind = ClassifyOutputScript(redeem_script, solutions);
            wrapped = true;
        }
        OutputType type;
        switch (kind) {
        case OutputScriptKind::WITNESS_V1_TAPROOT: type = OutputType::BECH32M; break;
        case OutputScriptKind::WITNESS_V0_KEYHASH:
        case OutputScriptKind::WITNESS_V0_SCRIPTHASH: type = wrapped ? OutputType::P2SH_SEGWIT : OutputType::BECH32; break;
        case OutputScriptKind::PUBKEYHASH:
        case OutputScriptKind::SCRIPTHASH: type = OutputType::LEGACY; break;
        default: type = OutputType::UNKNOWN; break;
        }

        COutput coin{outpoint, txout, depth, input_bytes, solvable, verdict->second.safe, wtx.TxTime(), from_me, feerate};
        if (wtx.tx->version == TRUC_TX_VERSION && depth == 0 && filter.match_tx_version_rules) {
            auto [total, new_tx]{held_back_totals.try_emplace(txid, 0)};
            if (new_tx) held_back_order.push_back(txid);
            total->second += txout.nValue;
            held_back.push_back({txid, type, std::move(coin)});
        } else {
            result.AddCoin(type, coin);
        }
        collected.push_back(outpoint);

        if (filter.min_total != MAX_MONEY && result.total_value >= filter.min_total) return result;
        if (filter.max_outputs > 0 && result.CoinCount() >= filter.max_outputs) return result;
    }

    if (filter.match_tx_version_rules && !held_back.empty()) {
        const Txid* best{nullptr};
        for (const Txid& txid : held_back_order) {
            if (!best || held_back_totals.at(txid) > held_back_totals.at(*best)) best = &txid;
        }
        for (const HeldBack& entry : held_back) {
            if (entry.txid == *best) result.AddCoin(entry.type, entry.coin);
        }
    }

    if (feerate) {
        const std::map<COutPoint, CAmount> bump_fees{wallet.chain().perOutpointBumpFees(collected, *feerate)};
        for (auto& [type, coins] : result.by_type) {
            for (COutput& coin : coins) coin.AddBumpFee(bump_fees.at(coin.outpoint));
        }
    }
    return result;
}

std::map<CTxDestination, std::vector<COutput>> ListCoinsByDestination(const CWallet& wallet)
{
    AssertLockHeld(wallet.cs_wallet);
    std::map<CTxDestination, std::vector<COutput>> result;
    AvailableCoinsFilter filter;
    filter.exclude_locked = false;
    const CCoinControl coin_control;
    for (const COutput& coin : CollectAvailableCoins(wallet, &coin_control, std::nullopt, filter).AllOutputs()) {
        CTxDestination dest;
        const CTxOut& parent{FindNonChangeParentOutput(wallet, coin.outpoint)};
        if (!ExtractDestination(parent.scriptPubKey, dest)) {
            const auto* pubkey{std::get_if<PubKeyDestination>(&dest)};
            if (!pubkey) continue;
            dest = PKHash{pubkey->GetPubKey()};
        }
        result[dest].push_back(coin);
    }
    return result;
}

} // namespace wallet
