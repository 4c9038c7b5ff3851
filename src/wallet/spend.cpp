// Signed sizes, the anti-fee-sniping lock time, the wallet's available coins, their grouping under
// the filter ladder, the pre-selected inputs, the selection driver, and transaction creation and
// funding on top of them.
#include <wallet/spend.h>

#include <coins.h>
#include <common/args.h>
#include <common/messages.h>
#include <consensus/consensus.h>
#include <crypto/ripemd160.h>
#include <interfaces/chain.h>
#include <policy/policy.h>
#include <policy/virtual_size.h>
#include <script/descriptor_inference.h>
#include <script/solver.h>
#include <script/transaction_checker.h>
#include <serialize.h>
#include <util/check.h>
#include <util/hasher.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <util/transaction_hasher.h>
#include <util/translation.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <limits>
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
/** A group of coins paying one script takes no further coin once it holds this many. */
constexpr size_t OUTPUT_GROUP_MAX_ENTRIES{100};
/** The weight a version-3 transaction may give its inputs once unconfirmed coins are admitted. */
constexpr int TRUC_CHILD_MAX_WEIGHT{4000};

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

util::Result<void> CheckChainLimits(const CWallet& wallet, const CTransactionRef& tx)
{
    if (!globalArgs.GetOptionBoolOr("-walletrejectlongchains", true)) return {};
    return wallet.chain().checkMempoolLimits(tx);
}

void ApplyAntiFeeSnipingLockTime(CMutableTransaction& tx, FastRandomContext& rng, const CWallet& wallet)
{
    AssertLockHeld(wallet.cs_wallet);
    interfaces::Chain& chain{wallet.chain()};
    const uint256 last{wallet.GetLastBlockHash()};
    // Walked down only as far as a roll-back the wallet has yet to process reaches.
    for (int height{wallet.LastBlockHeight()}; height >= 0; --height) {
        uint256 hash;
        bool active{false};
        if (!chain.findAncestorByHeight(last, height, FoundBlock{}.hash(hash).inActiveChain(active))) break;
        if (active) return ApplyAntiFeeSnipingLockTime(tx, rng, chain, hash, height);
    }
    ApplyAntiFeeSnipingLockTime(tx, rng, chain, last, wallet.LastBlockHeight());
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

namespace {

ScriptSpendFacts WorkOutSpendFacts(const CTxOut& txout, const SigningProvider* provider, bool can_grind_r)
{
    ScriptSpendFacts facts;
    // Without an input the coin control plays no part in the estimate.
    facts.input_bytes = MaxSignedInputSize(txout, COutPoint{}, provider, can_grind_r, /*coin_control=*/nullptr);
    std::vector<std::vector<unsigned char>> solutions;
    OutputScriptKind kind{ClassifyOutputScript(txout.scriptPubKey, solutions)};
    bool wrapped{false};
    if (kind == OutputScriptKind::SCRIPTHASH && facts.input_bytes >= 0) {
        CScript redeem_script;
        if (!provider->GetCScript(CScriptID{uint160{solutions[0]}}, redeem_script)) {
            facts.redeem_script_missing = true;
            return facts;
        }
        kind = ClassifyOutputScript(redeem_script, solutions);
        wrapped = true;
    }
    switch (kind) {
    case OutputScriptKind::WITNESS_V1_TAPROOT: facts.type = OutputType::BECH32M; break;
    case OutputScriptKind::WITNESS_V0_KEYHASH:
    case OutputScriptKind::WITNESS_V0_SCRIPTHASH: facts.type = wrapped ? OutputType::P2SH_SEGWIT : OutputType::BECH32; break;
    case OutputScriptKind::PUBKEYHASH:
    case OutputScriptKind::SCRIPTHASH: facts.type = OutputType::LEGACY; break;
    default: facts.type = OutputType::UNKNOWN; break;
    }
    return facts;
}

ScriptSpendFacts SpendFactsFor(const CWallet& wallet, const CTxOut& txout, bool can_grind_r)
{
    AssertLockHeld(wallet.cs_wallet);
    // The wallet's solving data for a script is its first manager's, so that manager keeps the facts.
    const DescriptorScriptPubKeyMan* keeper{nullptr};
    if (const auto it{wallet.m_managers_by_script.find(txout.scriptPubKey)}; it != wallet.m_managers_by_script.end() && !it->second.empty()) {
        keeper = dynamic_cast<const DescriptorScriptPubKeyMan*>(it->second.front());
    }
    if (keeper) {
        if (const std::optional<ScriptSpendFacts> kept{keeper->KeptSpendFacts(txout.scriptPubKey, can_grind_r)}) return *kept;
    }
    const std::unique_ptr<SigningProvider> provider{wallet.SolvingDataForScript(txout.scriptPubKey)};
    const ScriptSpendFacts facts{WorkOutSpendFacts(txout, provider.get(), can_grind_r)};
    if (keeper) keeper->KeepSpendFacts(txout.scriptPubKey, can_grind_r, facts);
    return facts;
}

/**
 * The spend facts of one collection's coins. The scripts a ranged descriptor derives differ only
 * in their keys and hashes: each of one output kind has the same form (the same redeem, witness or
 * leaf scripts around keys of the same size; combo's kinds are its forms), and the facts follow
 * from that form alone. They are worked out once per descriptor and kind, from the first coin met,
 * instead of a derivation and a curve check for every coin of a large wallet.
 */
class CollectionSpendFacts
{
public:
    CollectionSpendFacts(const CWallet& wallet, bool can_grind_r) : m_wallet{wallet}, m_can_grind_r{can_grind_r} {}

    ScriptSpendFacts For(const CTxOut& txout)
    {
        const auto it{m_wallet.m_managers_by_script.find(txout.scriptPubKey)};
        // The wallet's solving data for a script is its first manager's.
        const ScriptPubKeyMan* first{it != m_wallet.m_managers_by_script.end() && !it->second.empty() ? it->second.front() : nullptr};
        const size_t keys{first ? RangedKeyCount(*first) : 0};
        if (keys == 0) return SpendFactsFor(m_wallet, txout, m_can_grind_r);
        const OutputScriptKind kind{ClassifyOutputScript(txout.scriptPubKey, m_solutions)};
        if (!HasKeyedForm(kind)) return SpendFactsFor(m_wallet, txout, m_can_grind_r);
        for (const Shared& shared : m_shared) {
            if (shared.manager != first || shared.kind != kind) continue;
            return shared.facts ? *shared.facts : SpendFactsFor(m_wallet, txout, m_can_grind_r);
        }
        const ScriptSpendFacts facts{SpendFactsFor(m_wallet, txout, m_can_grind_r)};
        // A script its descriptor could not solve says nothing of the others.
        if (facts.input_bytes >= 0 && !facts.redeem_script_missing) {
            const bool shared{keys == 1 || KeysPlayNoPart(kind, txout.scriptPubKey)};
            m_shared.push_back({first, kind, shared ? std::optional{facts} : std::nullopt});
        }
        return facts;
    }

private:
    struct Shared {
        const ScriptPubKeyMan* manager;
        OutputScriptKind kind;
        // None: each script of the kind has facts of its own.
        std::optional<ScriptSpendFacts> facts;
    };
    struct Ranged {
        const ScriptPubKeyMan* manager;
        size_t keys;
    };

    static bool HasKeyedForm(OutputScriptKind kind)
    {
        switch (kind) {
        case OutputScriptKind::PUBKEY:
        case OutputScriptKind::PUBKEYHASH:
        case OutputScriptKind::SCRIPTHASH:
        case OutputScriptKind::MULTISIG:
        case OutputScriptKind::WITNESS_V0_KEYHASH:
        case OutputScriptKind::WITNESS_V0_SCRIPTHASH:
        case OutputScriptKind::WITNESS_V1_TAPROOT: return true;
        default: return false;
        }
    }

    /** The key expressions of a ranged descriptor's manager; 0 for any other manager. */
    size_t RangedKeyCount(const ScriptPubKeyMan& manager)
    {
        for (const Ranged& known : m_ranged) {
            if (known.manager == &manager) return known.keys;
        }
        size_t keys{0};
        if (const auto* descriptor_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(&manager)}; descriptor_manager && manager.IsRangedDescriptor()) {
            const WalletDescriptor wd{descriptor_manager->GetWalletDescriptor()};
            if (wd.descriptor) keys = wd.descriptor->GetKeyCount();
        }
        m_ranged.push_back({&manager, keys});
        return keys;
    }

    /**
     * With several keys, a constant one may equal a ranged one at some position, and a script that
     * holds a key twice is no sane miniscript: that position cannot be solved while the others can.
     * A key multisig is solved whatever its keys, and a taproot output is sized by its key path.
     */
    bool KeysPlayNoPart(OutputScriptKind kind, const CScript& script) const
    {
        if (kind == OutputScriptKind::WITNESS_V1_TAPROOT || kind == OutputScriptKind::MULTISIG) return true;
        const std::unique_ptr<SigningProvider> provider{m_wallet.SolvingDataForScript(script)};
        if (!provider) return false;
        std::vector<std::vector<unsigned char>> solutions;
        OutputScriptKind inner{ClassifyOutputScript(script, solutions)};
        CScript inner_script;
        if (inner == OutputScriptKind::SCRIPTHASH) {
            if (!provider->GetCScript(CScriptID{uint160{solutions[0]}}, inner_script)) return false;
            inner = ClassifyOutputScript(inner_script, solutions);
        }
        if (inner == OutputScriptKind::WITNESS_V0_SCRIPTHASH) {
            uint160 id;
            CRIPEMD160().Write(solutions[0].data(), solutions[0].size()).Finalize(id.begin());
            if (!provider->GetCScript(CScriptID{id}, inner_script)) return false;
            inner = ClassifyOutputScript(inner_script, solutions);
        }
        return inner == OutputScriptKind::MULTISIG;
    }

    const CWallet& m_wallet;
    const bool m_can_grind_r;
    // A wallet has a handful of managers and kinds: lists are searched faster than maps.
    std::vector<Shared> m_shared;
    std::vector<Ranged> m_ranged;
    std::vector<std::vector<unsigned char>> m_solutions;
};

} // namespace

ScriptSpendFacts WorkOutSpendFacts(const CWallet& wallet, const CTxOut& txout, bool can_grind_r)
{
    AssertLockHeld(wallet.cs_wallet);
    const std::unique_ptr<SigningProvider> provider{wallet.SolvingDataForScript(txout.scriptPubKey)};
    return WorkOutSpendFacts(txout, provider.get(), can_grind_r);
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
    CollectionSpendFacts spend_facts{wallet, wallet.CanGrindLowR()};

    CoinsByType result;
    // Only coins of transactions in the pool can have unconfirmed ancestors to pay for; asking the
    // pool about every confirmed coin of a large wallet cost more than the rest of the collection.
    // A transaction the wallet counts as confirmed may be back in the pool (its block was just
    // disconnected, the wallet not told yet): the pool is asked once per transaction.
    std::vector<COutPoint> unconfirmed;
    TrustedParents trusted_parents;
    struct TxVerdict {
        bool passed{false};
        bool safe{false};
        int depth{0};
        bool pooled{false};
    };
    // Keyed by the wallet's record of the transaction: one record per txid, and its address
    // hashes far cheaper than the txid.
    std::unordered_map<const CWalletTx*, TxVerdict> verdicts;
    // A call that may stop early would pay for the whole table up front.
    if (filter.min_total == MAX_MONEY && filter.max_outputs == 0) verdicts.reserve(wallet.mapWallet.size());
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
        auto [verdict, first_sight]{verdicts.try_emplace(&wtx)};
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
            const bool pooled{depth == 0 || (feerate && wallet.chain().inMempool(txid))};
            verdict->second = {true, safe, depth, pooled};
        }

        if (txout.nValue < filter.min_value || txout.nValue > filter.max_value) continue;
        if (coin_control && coin_control->HasSelectedInputs() && coin_control->IsInputSelected(outpoint)) continue;
        if (filter.exclude_locked && wallet.IsOutpointLocked(outpoint)) continue;
        // The record's mark is the spends index's answer, kept wherever spends change: no lookup per coin.
        if (wtx.IsOutputSpentMark(outpoint.n)) continue;
        if (!allow_used_addresses && wallet.IsScriptDestinationUsed(txout.scriptPubKey)) continue;
        // A spend the pool holds reaches the wallet's records only later: a payment made of this
        // coin now would conflict with it. Asked last, so only coins that pass every other rule pay.
        if (wallet.chain().mempoolSpender(outpoint)) continue;

        const int depth{verdict->second.depth};
        const bool from_me{wallet.CachedIsFromMe(wtx)};
        const ScriptSpendFacts facts{spend_facts.For(txout)};
        if (facts.redeem_script_missing) continue;
        const OutputType type{facts.type};
        const int input_bytes{facts.input_bytes};
        const bool solvable{input_bytes >= 0};

        COutput coin{outpoint, txout, depth, input_bytes, solvable, verdict->second.safe, wtx.TxTime(), from_me, feerate};
        coin.in_mempool = verdict->second.pooled;
        if (wtx.tx->version == TRUC_TX_VERSION && depth == 0 && filter.match_tx_version_rules) {
            auto [total, new_tx]{held_back_totals.try_emplace(txid, 0)};
            if (new_tx) held_back_order.push_back(txid);
            total->second += txout.nValue;
            held_back.push_back({txid, type, std::move(coin)});
        } else {
            result.AddCoin(type, coin);
        }
        if (coin.in_mempool) unconfirmed.push_back(outpoint);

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
        const std::map<COutPoint, CAmount> bump_fees{wallet.chain().perOutpointBumpFees(unconfirmed, *feerate)};
        // A coin the chain could not cost (its ancestry is in a cluster too big to simulate) is no candidate.
        std::set<COutPoint> uncosted;
        for (const COutPoint& outpoint : unconfirmed) {
            if (!bump_fees.contains(outpoint)) uncosted.insert(outpoint);
        }
        if (!uncosted.empty()) {
            result.RemoveCoins(uncosted);
            result.uncosted_left_out = true;
        }
        for (auto& [type, coins] : result.by_type) {
            for (COutput& coin : coins) {
                if (coin.in_mempool) coin.AddBumpFee(bump_fees.at(coin.outpoint));
            }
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

namespace {

struct Ancestry {
    size_t ancestors{0};
    size_t descendants{0};
};

Ancestry MempoolAncestry(interfaces::Chain& chain, const COutput& coin)
{
    Ancestry ancestry;
    // A confirmed transaction is in no pool.
    if (coin.depth == 0) chain.mempoolAncestry(coin.outpoint.hash, ancestry.ancestors, ancestry.descendants);
    return ancestry;
}

/**
 * A group made once, with the rungs that accept it. The lists of a rung are filled from these only
 * when selection reaches it, so the groups are not copied into lists of rungs never tried.
 */
struct FiledGroup {
    OutputGroup group;
    OutputType type;
    bool insert_positive;
    bool insert_mixed;
    /** Bit r set: rung r accepts the group. */
    uint32_t accepting_rungs{0};
};

/** Ladders are a handful of rungs; a mask per group needs them to fit in its bits. */
constexpr size_t MAX_RUNGS{32};

void FileCoinByCoin(const CWallet& wallet, const CoinsByType& coins, const SelectionParams& params,
                    const std::vector<FilterRung>& rungs, std::vector<FiledGroup>& filed, std::vector<OutputGroup>& discarded)
{
    interfaces::Chain& chain{wallet.chain()};
    filed.reserve(coins.CoinCount());
    for (const auto& [type, list] : coins.by_type) {
        for (const COutput& coin : list) {
            const Ancestry ancestry{MempoolAncestry(chain, coin)};
            OutputGroup group{params};
            group.Insert(std::make_shared<COutput>(coin), ancestry.ancestors, ancestry.descendants);
            uint32_t accepting{0};
            for (size_t rung{0}; rung < rungs.size(); ++rung) {
                if (group.IsEligible(rungs[rung].filter)) accepting |= uint32_t{1} << rung;
            }
            if (accepting == 0) {
                discarded.push_back(std::move(group));
            } else {
                filed.push_back({std::move(group), type, /*insert_positive=*/true, /*insert_mixed=*/true, accepting});
            }
        }
    }
}

/** A coin with what grouping by script needs of it. */
struct ScriptCoin {
    const CScript* script;
    /** The script's length, then its first bytes read big-endian (zeros past the end): most
     *  comparisons of distinct scripts end on these without reaching the script itself. */
    size_t script_size;
    uint64_t script_head;
    OutputType type;
    std::shared_ptr<COutput> coin;
    Ancestry ancestry;
};

uint64_t ScriptHead(const CScript& script)
{
    uint64_t head{0};
    for (size_t i{0}; i < sizeof(head); ++i) head = (head << 8) | (i < script.size() ? script[i] : 0);
    return head;
}

/** Shorter scripts first, then by bytes, then by type: the order of std::pair over CScript. */
bool ScriptKeyLess(const ScriptCoin& a, const ScriptCoin& b)
{
    if (a.script_size != b.script_size) return a.script_size < b.script_size;
    if (a.script_head != b.script_head) return a.script_head < b.script_head;
    if (*a.script < *b.script) return true;
    if (*b.script < *a.script) return false;
    return a.type < b.type;
}

void FileByScript(const CWallet& wallet, const CoinsByType& coins, const SelectionParams& params,
                  const std::vector<FilterRung>& rungs, std::vector<FiledGroup>& filed, std::vector<OutputGroup>& discarded)
{
    interfaces::Chain& chain{wallet.chain()};
    // One sorted vector instead of ordered maps keyed by script: with a fresh script for each of
    // many coins, the maps' nodes and key copies cost more than the grouping itself. The stable
    // sort keeps each script's coins in stored order, as the maps' groups were filled.
    std::vector<ScriptCoin> sorted;
    sorted.reserve(coins.CoinCount());
    for (const auto& [type, list] : coins.by_type) {
        for (const COutput& coin : list) {
            auto shared{std::make_shared<COutput>(coin)};
            Assert(shared->effective_value.has_value());
            const CScript& script{coin.txout.scriptPubKey};
            sorted.push_back({&script, script.size(), ScriptHead(script), type, std::move(shared), MempoolAncestry(chain, coin)});
        }
    }
    std::stable_sort(sorted.begin(), sorted.end(), ScriptKeyLess);
    // Each pass makes at most a group a coin: room for both at once, as growing by doubling would
    // hold the old and the new list together at the size of a large wallet's coins.
    filed.reserve(filed.size() + 2 * sorted.size());

    std::vector<OutputGroup> groups;
    const auto file_groups{[&](bool positive_only) {
        for (size_t begin{0}, end; begin < sorted.size(); begin = end) {
            for (end = begin + 1; end < sorted.size() && !ScriptKeyLess(sorted[begin], sorted[end]); ++end) {}
            groups.clear();
            for (size_t i{begin}; i < end; ++i) {
                const ScriptCoin& entry{sorted[i]};
                if (positive_only && *entry.coin->effective_value <= 0) continue;
                if (groups.empty() || groups.back().m_coins.size() >= OUTPUT_GROUP_MAX_ENTRIES) groups.emplace_back(params);
                groups.back().Insert(entry.coin, entry.ancestry.ancestors, entry.ancestry.descendants);
            }
            // The last group of a key with several is the one cut short: judged first, and only
            // by rungs that take partial groups.
            for (size_t index{groups.size()}; index-- > 0;) {
                OutputGroup& group{groups[index]};
                const bool partial{groups.size() > 1 && index + 1 == groups.size()};
                uint32_t accepting{0};
                for (size_t rung{0}; rung < rungs.size(); ++rung) {
                    if (!group.IsEligible(rungs[rung].filter)) continue;
                    if (partial && !rungs[rung].filter.allow_partial_groups) continue;
                    accepting |= uint32_t{1} << rung;
                }
                if (accepting == 0) {
                    discarded.push_back(std::move(group));
                } else {
                    filed.push_back({std::move(group), sorted[begin].type, /*insert_positive=*/positive_only, /*insert_mixed=*/!positive_only, accepting});
                }
            }
        }
    }};
    file_groups(/*positive_only=*/false);
    file_groups(/*positive_only=*/true);
}

std::vector<FiledGroup> FileGroups(const CWallet& wallet, const CoinsByType& coins, const SelectionParams& params,
                                   const std::vector<FilterRung>& rungs, std::vector<OutputGroup>& discarded)
{
    Assert(rungs.size() <= MAX_RUNGS);
    std::vector<FiledGroup> filed;
    if (params.avoid_partial_spends) {
        FileByScript(wallet, coins, params, rungs, filed, discarded);
    } else {
        FileCoinByCoin(wallet, coins, params, rungs, filed, discarded);
    }
    return filed;
}

/** The rungs of the ladder that carry this filter; equal filters share one entry. */
uint32_t RungsWithFilter(const std::vector<FilterRung>& rungs, const EligibilityFilter& filter)
{
    uint32_t mask{0};
    for (size_t rung{0}; rung < rungs.size(); ++rung) {
        if (rungs[rung].filter == filter) mask |= uint32_t{1} << rung;
    }
    return mask;
}

bool AnyGroupAccepted(const std::vector<FiledGroup>& filed, uint32_t rung_mask)
{
    return std::any_of(filed.begin(), filed.end(), [&](const FiledGroup& entry) { return (entry.accepting_rungs & rung_mask) != 0; });
}

/**
 * Appends each group accepted by a rung of the mask, in filing order. Rungs of equal filters share
 * one entry, which takes a group once however many of them accept it: a second copy would offer the
 * same coins twice to one selection.
 */
template <typename Push>
void PushAccepted(const std::vector<FiledGroup>& filed, uint32_t rung_mask, Push push)
{
    for (const FiledGroup& entry : filed) {
        if ((entry.accepting_rungs & rung_mask) != 0) push(entry);
    }
}

/**
 * The driver's lists point at the filed groups, which outlive them: copying each group into the
 * lists of every rung it reaches cost a large wallet more than selecting from them.
 */
struct GroupRefLists {
    std::vector<const OutputGroup*> positive;
    std::vector<const OutputGroup*> mixed;
};

struct GroupRefsByType {
    std::map<OutputType, GroupRefLists> by_type;
    GroupRefLists all;

    size_t TypeCount() const { return by_type.size(); }
};

void Append(std::vector<OutputGroup>& list, const OutputGroup& group) { list.push_back(group); }
void Append(std::vector<const OutputGroup*>& list, const OutputGroup& group) { list.push_back(&group); }

/** Both lists of each type; the lists over every type are left empty. */
template <typename Groups>
void FillTypeLists(const std::vector<FiledGroup>& filed, uint32_t rung_mask, Groups& groups)
{
    PushAccepted(filed, rung_mask, [&](const FiledGroup& entry) {
        auto& lists{groups.by_type[entry.type]};
        if (entry.insert_positive && entry.group.GetSelectionAmount() > 0) Append(lists.positive, entry.group);
        if (entry.insert_mixed) Append(lists.mixed, entry.group);
    });
}

template <typename Lists>
void FillListsOverTypes(const std::vector<FiledGroup>& filed, uint32_t rung_mask, Lists& all)
{
    PushAccepted(filed, rung_mask, [&](const FiledGroup& entry) {
        if (entry.insert_positive && entry.group.GetSelectionAmount() > 0) Append(all.positive, entry.group);
        if (entry.insert_mixed) Append(all.mixed, entry.group);
    });
}

struct RejectedAmounts {
    CAmount total{0};
    /** The part held back by the mempool's chain limits. */
    CAmount long_chain{0};
};

/**
 * The selection amounts of the coins that no rung accepted in any group, each coin counted once:
 * with partial-spend avoidance a coin of positive effective value sits in a group of each script
 * map, and both may be among the rejected.
 */
RejectedAmounts SumRejectedCoins(const std::vector<OutputGroup>& discarded, const SelectionParams& params,
                                 uint64_t ancestor_limit, uint64_t descendant_limit)
{
    struct Rejections {
        int groups{0};
        bool long_chain{false};
    };
    std::unordered_map<const COutput*, Rejections> rejected;
    for (const OutputGroup& group : discarded) {
        const bool long_chain{group.m_ancestors >= ancestor_limit || group.m_max_descendants >= descendant_limit};
        for (const auto& coin : group.m_coins) {
            Rejections& entry{rejected[coin.get()]};
            ++entry.groups;
            entry.long_chain = entry.long_chain || long_chain;
        }
    }
    RejectedAmounts amounts;
    for (const auto& [coin, entry] : rejected) {
        const int groups_holding{params.avoid_partial_spends && coin->GetEffectiveValue() > 0 ? 2 : 1};
        if (entry.groups < groups_holding) continue;
        const CAmount amount{params.subtract_fee_outputs ? coin->txout.nValue : coin->GetEffectiveValue()};
        amounts.total += amount;
        if (entry.long_chain) amounts.long_chain += amount;
    }
    return amounts;
}

util::Result<SelectionResult> TranslatedError(const char* text)
{
    return util::Error{util::TranslateLiteral({text, &g_translation_hook})};
}

int MaxSelectionWeight(const SelectionParams& params)
{
    return params.max_tx_weight.value_or(MAX_STANDARD_TX_WEIGHT) - WITNESS_SCALE_FACTOR * params.size_without_inputs;
}

/** Index of the least result; a later one must be strictly less to replace an earlier one. */
size_t LeastResult(const std::vector<SelectionResult>& results)
{
    size_t best{0};
    for (size_t i{1}; i < results.size(); ++i) {
        if (results[i] < results[best]) best = i;
    }
    return best;
}

} // namespace

std::vector<FilterRung> BuildFilterLadder(bool spend_unconfirmed_change, unsigned int ancestor_limit,
                                          unsigned int descendant_limit, bool include_unsafe_inputs, bool reject_long_chains)
{
    const uint64_t a{std::max(1u, ancestor_limit)};
    const uint64_t d{std::max(1u, descendant_limit)};
    std::vector<FilterRung> rungs{
        {{1, 6, 0, 0, false}, /*allow_mixed_types=*/false},
        {{1, 1, 0, 0, false}, true},
    };
    if (!spend_unconfirmed_change) return rungs;
    rungs.push_back({{0, 1, 2, 2, false}, true});
    rungs.push_back({{0, 1, std::min<uint64_t>(4, a / 3), std::min<uint64_t>(4, d / 3), false}, true});
    rungs.push_back({{0, 1, a / 2, d / 2, false}, true});
    rungs.push_back({{0, 1, a - 1, d - 1, true}, true});
    if (include_unsafe_inputs) rungs.push_back({{0, 0, a - 1, d - 1, true}, true});
    if (!reject_long_chains) {
        constexpr uint64_t unlimited{std::numeric_limits<uint64_t>::max()};
        rungs.push_back({{0, 1, unlimited, unlimited, true}, true});
    }
    return rungs;
}

GroupsByFilter GroupCoinsForFilters(const CWallet& wallet, const CoinsByType& coins, const SelectionParams& params,
                                    const std::vector<FilterRung>& rungs, std::vector<OutputGroup>& discarded)
{
    AssertLockHeld(wallet.cs_wallet);
    const std::vector<FiledGroup> filed{FileGroups(wallet, coins, params, rungs, discarded)};
    GroupsByFilter result;
    for (const FilterRung& rung : rungs) {
        if (result.contains(rung.filter)) continue;
        const uint32_t mask{RungsWithFilter(rungs, rung.filter)};
        if (!AnyGroupAccepted(filed, mask)) continue;
        GroupsByType& groups{result[rung.filter]};
        FillTypeLists(filed, mask, groups);
        FillListsOverTypes(filed, mask, groups.all);
    }
    return result;
}

GroupsByFilter GroupCoinsForFilters(const CWallet& wallet, const CoinsByType& coins, const SelectionParams& params,
                                    const std::vector<FilterRung>& rungs)
{
    std::vector<OutputGroup> discarded;
    return GroupCoinsForFilters(wallet, coins, params, rungs, discarded);
}

util::Result<CoinsByType> FetchPreselectedCoins(const CWallet& wallet, const CCoinControl& coin_control, const SelectionParams& params)
{
    AssertLockHeld(wallet.cs_wallet);
    const bool can_grind_r{wallet.CanGrindLowR()};
    interfaces::Chain& chain{wallet.chain()};
    const std::vector<COutPoint> outpoints{coin_control.SelectedInputs()};
    // Asked before the bump fees: a parent entering the pool in between is caught at the build's end.
    std::map<Txid, bool> pooled;
    for (const COutPoint& outpoint : outpoints) {
        if (!pooled.contains(outpoint.hash)) pooled.emplace(outpoint.hash, chain.inMempool(outpoint.hash));
    }
    const std::map<COutPoint, CAmount> bump_fees{chain.perOutpointBumpFees(outpoints, params.effective_feerate)};

    CoinsByType result;
    for (const COutPoint& outpoint : outpoints) {
        int input_bytes{-1};
        if (const std::optional<int64_t> weight{coin_control.InputWeightOf(outpoint)}; weight && *weight != -1) {
            input_bytes = static_cast<int>(WeightToVsize(*weight));
        }
        CTxOut txout;
        if (const std::optional<OwnedOutput> owned{wallet.FindOwnedOutput(outpoint)}) {
            txout = owned->txout;
            // The pool would refuse the transaction, and the coin would count as spent meanwhile.
            if (wallet.IsImmatureCoinbaseTx(owned->wtx)) {
                return util::Error{tinyformat::FormatBilingual("Can't spend immature coinbase pre-selected input %s", outpoint.ToString())};
            }
            if (input_bytes == -1) input_bytes = MaxSignedInputSize(txout, wallet, &coin_control);
            if (wallet.TxConfirmationDepth(owned->wtx) == 0) {
                const uint32_t parent_version{owned->wtx.tx->version};
                if (parent_version == TRUC_TX_VERSION && coin_control.m_version != TRUC_TX_VERSION) {
                    return util::Error{tinyformat::FormatBilingual("Can't spend unconfirmed version 3 pre-selected input with a version %d tx", coin_control.m_version)};
                }
                if (parent_version != TRUC_TX_VERSION && coin_control.m_version == TRUC_TX_VERSION) {
                    return util::Error{tinyformat::FormatBilingual("Can't spend unconfirmed version %d pre-selected input with a version 3 tx", parent_version)};
                }
            }
        } else if (const std::optional<CTxOut> external{coin_control.ExternalOutputOf(outpoint)}) {
            txout = *external;
        } else {
            return util::Error{tinyformat::FormatBilingual("Not found pre-selected input %s", outpoint.ToString())};
        }
        if (input_bytes == -1) {
            input_bytes = MaxSignedInputSize(txout, outpoint, &coin_control.m_solving_provider, can_grind_r, &coin_control);
        }
        // Without a size the input's fee cannot be estimated.
        if (input_bytes == -1) return util::Error{tinyformat::FormatBilingual("Not solvable pre-selected input %s", outpoint.ToString())};

        COutput coin{outpoint, txout, /*depth=*/0, input_bytes, /*solvable=*/true, /*safe=*/true, /*time=*/0,
                     /*from_me=*/false, params.effective_feerate};
        // The chain leaves out an outpoint whose unconfirmed ancestry it cannot cost.
        const auto bump_fee{bump_fees.find(outpoint)};
        if (bump_fee == bump_fees.end()) {
            return util::Error{util::TranslateLiteral({"Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed transactions.", &g_translation_hook})};
        }
        coin.AddBumpFee(bump_fee->second);
        coin.in_mempool = pooled.at(outpoint.hash);
        result.AddCoin(OutputType::UNKNOWN, coin);
    }
    return result;
}

bool HasSelectionErrorText(const util::Result<SelectionResult>& result)
{
    return !result && !result.error().original.empty();
}

namespace {

template <typename Lists>
util::Result<SelectionResult> RunAlgorithmsOn(interfaces::Chain& chain, CAmount target, Lists& groups, const SelectionParams& params)
{
    int max_weight{MaxSelectionWeight(params)};
    if (max_weight <= 0) return TranslatedError("Maximum transaction weight is less than transaction weight without inputs");

    std::vector<SelectionResult> candidates;
    std::vector<bilingual_str> errors;
    const auto keep{[&](util::Result<SelectionResult>&& result) {
        if (result) {
            candidates.push_back(std::move(*result));
        } else if (HasSelectionErrorText(result)) {
            errors.push_back(result.error());
        }
    }};

    if (!params.subtract_fee_outputs) {
        keep(SelectByBranchAndBound(groups.positive, target, params.cost_of_change, max_weight));
    }
    // The other algorithms may leave change; its output takes weight too.
    max_weight -= WITNESS_SCALE_FACTOR * params.change_output_size;
    if (max_weight < 0 && candidates.empty()) {
        return TranslatedError("Maximum transaction weight is too low, can not accommodate change output");
    }
    keep(KnapsackSolver(groups.mixed, target, params.min_change_target, params.rng, max_weight));
    // CoinGrinder saves weight at a cost in change; only worth it when fees are high.
    const CFeeRate three_times_long_term{3 * params.long_term_feerate.Fee(), params.long_term_feerate.Size()};
    if (params.effective_feerate > three_times_long_term) {
        util::Result<SelectionResult> result{SelectByCoinGrinder(groups.positive, target, params.min_change_target, max_weight)};
        if (result) result->ComputeWaste(params.min_viable_change, params.cost_of_change, params.change_fee);
        keep(std::move(result));
    }
    keep(SelectBySingleRandomDraw(groups.positive, target, params.change_fee, params.rng, max_weight));

    if (candidates.empty()) return errors.empty() ? util::Error{} : util::Error{errors.front()};

    for (SelectionResult& candidate : candidates) {
        // Coins sharing unconfirmed ancestry each carry the whole bump fee; the chain tells what
        // bumping them together costs.
        std::vector<COutPoint> unconfirmed;
        CAmount summed_bump_fees{0};
        for (const auto& coin : candidate.GetInputSet()) {
            if (coin->depth > 0 && !coin->in_mempool) continue;
            unconfirmed.push_back(coin->outpoint);
            summed_bump_fees += coin->ancestor_bump_fee;
        }
        const std::optional<CAmount> combined{chain.combinedBumpFee(unconfirmed, params.effective_feerate)};
        if (!combined) {
            return TranslatedError("Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed transactions.");
        }
        const CAmount discount{summed_bump_fees - *combined};
        if (discount != 0) candidate.SetBumpFeeDiscount(discount);
        candidate.ComputeWaste(params.min_viable_change, params.cost_of_change, params.change_fee);
    }
    return std::move(candidates[LeastResult(candidates)]);
}

} // namespace

util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, CAmount target, GroupLists& groups,
                                                     const SelectionParams& params)
{
    return RunAlgorithmsOn(chain, target, groups, params);
}

namespace {

/** The lists over every type are asked for only when the types alone found nothing. */
template <typename Groups, typename ListsOverTypes>
util::Result<SelectionResult> SelectByTypeThenMixed(interfaces::Chain& chain, CAmount target, Groups& groups,
                                                    const SelectionParams& params, bool allow_mixed_types, ListsOverTypes lists_over_types)
{
    std::vector<SelectionResult> results;
    for (auto& [type, lists] : groups.by_type) {
        util::Result<SelectionResult> result{RunAlgorithmsOn(chain, target, lists, params)};
        if (HasSelectionErrorText(result)) return result;
        if (result) results.push_back(std::move(*result));
    }
    if (!results.empty()) return std::move(results[LeastResult(results)]);
    if (allow_mixed_types && groups.TypeCount() > 1) return RunAlgorithmsOn(chain, target, lists_over_types(), params);
    return util::Error{};
}

} // namespace

util::Result<SelectionResult> SelectAcrossOutputTypes(interfaces::Chain& chain, CAmount target, GroupsByType& groups,
                                                      const SelectionParams& params, bool allow_mixed_types)
{
    return SelectByTypeThenMixed(chain, target, groups, params, allow_mixed_types, [&]() -> GroupLists& { return groups.all; });
}

util::Result<SelectionResult> SelectFromAvailableCoins(const CWallet& wallet, CoinsByType& available, CAmount target,
                                                       const SelectionParams& params)
{
    AssertLockHeld(wallet.cs_wallet);
    interfaces::Chain& chain{wallet.chain()};
    unsigned int ancestor_limit;
    unsigned int descendant_limit;
    chain.mempoolAncestryLimits(ancestor_limit, descendant_limit);
    const uint64_t a{std::max(1u, ancestor_limit)};
    const uint64_t d{std::max(1u, descendant_limit)};
    const bool reject_long_chains{globalArgs.GetOptionBoolOr("-walletrejectlongchains", true)};

    // Otherwise the same coins would always fill a script's first group.
    if (params.avoid_partial_spends && available.CoinCount() > OUTPUT_GROUP_MAX_ENTRIES) available.ShuffleCoins(params.rng);

    const std::vector<FilterRung> rungs{BuildFilterLadder(wallet.m_spend_unconfirmed_change, ancestor_limit, descendant_limit,
                                                          params.include_unsafe_inputs, reject_long_chains)};
    std::vector<OutputGroup> discarded;
    const std::vector<FiledGroup> filed{FileGroups(wallet, available, params, rungs, discarded)};

    const RejectedAmounts rejected{SumRejectedCoins(discarded, params, a, d)};
    const CAmount remaining{available.total_value - rejected.total};
    if (target > remaining) {
        if (remaining + rejected.long_chain > target) {
            return TranslatedError("Unconfirmed UTXOs are available, but spending them creates a chain of transactions that will be rejected by the mempool");
        }
        return util::Error{};
    }

    SelectionParams rung_params{params};
    std::optional<bilingual_str> first_error;
    // A rung's lists are filled when it is first reached; a later rung with the same filter
    // continues on them as the earlier one left them.
    struct RungLists {
        GroupRefsByType groups;
        bool over_types_filled{false};
    };
    std::map<EligibilityFilter, RungLists> filled;
    for (const FilterRung& rung : rungs) {
        const uint32_t mask{RungsWithFilter(rungs, rung.filter)};
        auto entry{filled.find(rung.filter)};
        if (entry == filled.end()) {
            if (!AnyGroupAccepted(filed, mask)) continue;
            entry = filled.try_emplace(rung.filter).first;
            FillTypeLists(filed, mask, entry->second.groups);
        }
        RungLists& lists{entry->second};
        // Stays lowered for the later rungs, which admit unconfirmed coins as well.
        if (rung_params.tx_version == TRUC_TX_VERSION && (rung.filter.min_depth_mine == 0 || rung.filter.min_depth_theirs == 0) &&
            rung_params.max_tx_weight && *rung_params.max_tx_weight > TRUC_CHILD_MAX_WEIGHT) {
            rung_params.max_tx_weight = TRUC_CHILD_MAX_WEIGHT;
        }
        util::Result<SelectionResult> result{SelectByTypeThenMixed(chain, target, lists.groups, rung_params, rung.allow_mixed_types, [&]() -> GroupRefLists& {
            if (!lists.over_types_filled) {
                FillListsOverTypes(filed, mask, lists.groups.all);
                lists.over_types_filled = true;
            }
            return lists.groups.all;
        })};
        if (result) return result;
        if (HasSelectionErrorText(result) && !first_error) first_error = result.error();
    }
    return first_error ? util::Error{*first_error} : util::Error{};
}

util::Result<SelectionResult> RunCoinSelection(const CWallet& wallet, CoinsByType& available, const CoinsByType& preselected,
                                               CAmount target, const CCoinControl& coin_control, const SelectionParams& params)
{
    AssertLockHeld(wallet.cs_wallet);
    const CAmount covered{params.subtract_fee_outputs ? preselected.total_value : preselected.total_effective_value.value_or(0)};
    const CAmount selection_target{target - covered};
    if (!coin_control.m_add_inputs && selection_target > 0) {
        return TranslatedError("The preselected coins total amount does not cover the transaction target. Please allow other inputs to be automatically selected or include more coins manually");
    }

    CoinSet preset_inputs;
    for (const COutput& coin : preselected.AllOutputs()) preset_inputs.insert(std::make_shared<COutput>(coin));

    if (selection_target <= 0) {
        SelectionResult result{target, SelectionMethod::MANUAL};
        result.AddCoins(preset_inputs, params.subtract_fee_outputs);
        result.ComputeWaste(params.min_viable_change, params.cost_of_change, params.change_fee);
        return result;
    }

    const std::optional<CAmount> available_amount{params.subtract_fee_outputs ? std::optional{available.total_value}
                                                                               : available.total_effective_value};
    if (!available_amount || selection_target > *available_amount) return util::Error{};

    util::Result<SelectionResult> result{SelectFromAvailableCoins(wallet, available, selection_target, params)};
    if (!result) return result;

    if (preselected.CoinCount() > 0) {
        const std::optional<CAmount> preset_total{params.subtract_fee_outputs ? std::optional{preselected.total_value}
                                                                               : preselected.total_effective_value};
        Assert(preset_total.has_value());
        SelectionResult preset{*preset_total, SelectionMethod::MANUAL};
        preset.AddCoins(preset_inputs, params.subtract_fee_outputs);
        result->MergeWith(preset);
        result->ComputeWaste(params.min_viable_change, params.cost_of_change, params.change_fee);
        if (result->GetWeight() > MaxSelectionWeight(params)) {
            return TranslatedError("The combination of the pre-selected inputs and the wallet automatic inputs selection exceeds the transaction maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs");
        }
    }
    return result;
}

namespace {

/** 65 bytes: the smallest transaction the network relays. */
constexpr int MIN_TX_WEIGHT{65 * WITNESS_SCALE_FACTOR};
/** A P2PKH spend with an uncompressed key, when the change script cannot be sized. */
constexpr int CHANGE_SPEND_SIZE_FALLBACK{91};

bilingual_str Translated(const char* text)
{
    return util::TranslateLiteral({text, &g_translation_hook});
}

util::Error InternalCheckError(std::string_view check, const std::source_location& loc = std::source_location::current())
{
    return util::Error{UntranslatedText(FormatInternalBugMessage(check, loc))};
}

CAmount OutputTotal(const CMutableTransaction& tx)
{
    CAmount total{0};
    for (const CTxOut& txout : tx.vout) total += txout.nValue;
    return total;
}

double BucketPercent(const EstimatorBucket& bucket)
{
    const double total{bucket.totalConfirmed + bucket.inMempool + bucket.leftMempool};
    return total > 0 ? 100 * bucket.withinTarget / total : 0.0;
}

/** Why the wallet could not sign tx: the range of an input that lost its private key, named as the load named it. */
bilingual_str SigningFailure(const CWallet& wallet, const CMutableTransaction& tx)
{
    AssertLockHeld(wallet.cs_wallet);
    for (const CTxIn& txin : tx.vin) {
        const CWalletTx* parent{wallet.GetWalletTx(txin.prevout.hash)};
        if (!parent || txin.prevout.n >= parent->tx->vout.size()) continue;
        for (ScriptPubKeyMan* spk_man : wallet.ScriptPubKeyMansForScript(parent->tx->vout[txin.prevout.n].scriptPubKey)) {
            const auto* desc_spk_man{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)};
            if (!desc_spk_man) continue;
            if (const std::optional<std::string> missing{desc_spk_man->MissingPrivateKeyText()}) return UntranslatedText(*missing);
        }
    }
    return Translated("Signing transaction failed");
}

} // namespace

util::Result<CreatedTransactionResult> CreateTransactionInternal(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                                 std::optional<unsigned int> change_position,
                                                                 const CCoinControl& coin_control, bool sign,
                                                                 std::optional<CollectedCoins>* collected)
{
    AssertLockHeld(wallet.cs_wallet);
    interfaces::Chain& chain{wallet.chain()};
    FastRandomContext rng_fast;
    CMutableTransaction tx_new;
    tx_new.version = coin_control.m_version;

    SelectionParams params{rng_fast};
    params.avoid_partial_spends = coin_control.m_avoid_partial_spends;
    params.include_unsafe_inputs = coin_control.m_include_unsafe;
    params.tx_version = coin_control.m_version;
    params.max_tx_weight = coin_control.m_max_tx_weight.value_or(static_cast<int>(MAX_STANDARD_TX_WEIGHT));
    if (coin_control.m_max_tx_weight && (*coin_control.m_max_tx_weight < MIN_TX_WEIGHT ||
                                         *coin_control.m_max_tx_weight > static_cast<int>(MAX_STANDARD_TX_WEIGHT))) {
        return util::Error{tinyformat::FormatBilingual("Maximum transaction weight must be between %d and %d", MIN_TX_WEIGHT, MAX_STANDARD_TX_WEIGHT)};
    }
    params.long_term_feerate = wallet.m_consolidation_feerate;
    params.size_without_inputs = 10 + static_cast<int>(GetCompactSizeLength(recipients.size()));

    const OutputType change_type{wallet.ChooseChangeType(coin_control.m_change_type ? coin_control.m_change_type : wallet.m_change_type, recipients)};
    DestinationReservation reservation{&wallet, change_type};

    const CFeeRate dust_feerate{chain.dustRelayFeeRate()};
    CAmount recipients_sum{0};
    CAmount outputs_to_subtract_fee_from{0};
    for (const CRecipient& recipient : recipients) {
        // Checked before the sum is formed: the sum, the target and the change target must not overflow.
        if (!MoneyRange(recipient.amount) || recipient.amount > MAX_MONEY - recipients_sum) {
            return util::Error{Translated("Amount out of range")};
        }
        const CTxOut txout{recipient.amount, GetScriptForDestination(recipient.destination)};
        if (IsDustOutput(txout, dust_feerate)) return util::Error{Translated("Transaction amount too small")};
        params.size_without_inputs += static_cast<int>(GetSerializeSize(txout));
        recipients_sum += recipient.amount;
        if (recipient.subtract_fee) {
            ++outputs_to_subtract_fee_from;
            params.subtract_fee_outputs = true;
        }
    }

    CScript change_script;
    bilingual_str change_error;
    if (!std::holds_alternative<CNoDestination>(coin_control.m_change_dest)) {
        change_script = GetScriptForDestination(coin_control.m_change_dest);
    } else {
        const util::Result<CTxDestination> reserved{reservation.Reserve(/*internal=*/true)};
        CTxDestination dest{CNoDestination{}};
        if (reserved) {
            dest = *reserved;
            change_script = GetScriptForDestination(dest);
        } else {
            const bilingual_str reason{util::ErrorString(reserved)};
            const bilingual_str intro{Translated("Transaction needs a change address, but we can't generate it.")};
            change_error = bilingual_str{intro.original + " " + reason.original, intro.translated + " " + reason.translated};
        }
        if (IsValidDestination(dest) == change_script.empty()) {
            throw NonFatalCheckError("IsValidDestination(dest) != scriptChange.empty()", std::source_location::current());
        }
    }

    const CTxOut change_prototype_txout{0, change_script};
    params.change_output_size = static_cast<int>(GetSerializeSize(change_prototype_txout));
    const int change_spend_size{MaxSignedInputSize(change_prototype_txout, wallet, /*coin_control=*/nullptr)};
    params.change_spend_size = change_spend_size == -1 ? CHANGE_SPEND_SIZE_FALLBACK : change_spend_size;

    params.discard_feerate = DiscardRate(wallet);
    FeeCalculation fee_calc;
    params.effective_feerate = MinimumFeeRate(wallet, coin_control, &fee_calc);
    if (coin_control.m_fee_rate && params.effective_feerate > *coin_control.m_fee_rate) {
        bilingual_str error{tinyformat::FormatBilingual("Fee rate (%s) is lower than the minimum fee rate setting (%s).",
                                                        coin_control.m_fee_rate->ToString(FeeRateFormat::ZLET_VB),
                                                        params.effective_feerate.ToString(FeeRateFormat::ZLET_VB))};
        if (fee_calc.reason == FeeReason::REQUIRED) {
            const bilingual_str hint{tinyformat::FormatBilingual("Consider modifying %s (%s) or %s (%s).", "-mintxfee",
                                                                 wallet.m_min_tx_feerate.ToString(FeeRateFormat::ZLET_VB), "-minrelaytxfee",
                                                                 chain.minRelayFeeRate().ToString(FeeRateFormat::ZLET_VB))};
            error = bilingual_str{error.original + "\n" + hint.original, error.translated + "\n" + hint.translated};
        }
        return util::Error{error};
    }
    if (fee_calc.reason == FeeReason::FALLBACK && !wallet.m_fallback_fee_allowed) {
        return util::Error{tinyformat::FormatBilingual("Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable %s.", "-fallbackfee")};
    }

    params.change_fee = params.effective_feerate.GetFee(params.change_output_size);
    const CAmount change_spend_fee{params.discard_feerate.GetFee(params.change_spend_size)};
    params.cost_of_change = change_spend_fee + params.change_fee;
    // Unsigned division, as the change target always was: the average payment rounded down.
    const CAmount average_payment{static_cast<CAmount>(static_cast<uint64_t>(recipients_sum) / recipients.size())};
    params.min_change_target = RandomChangeTarget(average_payment, params.change_fee, rng_fast);
    params.min_viable_change = std::max(change_spend_fee + 1, DustThreshold(change_prototype_txout, params.discard_feerate));

    const CAmount not_input_fees{params.effective_feerate.GetFee(params.subtract_fee_outputs ? 0 : params.size_without_inputs)};
    // With both parts in the money range the target cannot overflow; above the range it is only unaffordable.
    if (!MoneyRange(not_input_fees)) return util::Error{Translated("Amount out of range")};
    const CAmount selection_target{recipients_sum + not_input_fees};
    if (selection_target == 0 && !coin_control.HasSelectedInputs()) {
        return util::Error{Translated("Transaction requires one destination of non-zero value, a non-zero feerate, or a pre-selected input")};
    }

    CoinsByType preset_inputs;
    if (coin_control.HasSelectedInputs()) {
        util::Result<CoinsByType> fetched{FetchPreselectedCoins(wallet, coin_control, params)};
        if (!fetched) return util::Error{util::ErrorString(fetched)};
        preset_inputs = std::move(*fetched);
    }
    CoinsByType available_coins;
    if (coin_control.m_add_inputs) {
        if (collected && *collected && (*collected)->feerate == params.effective_feerate) {
            if ((*collected)->last_use) {
                available_coins = std::move((*collected)->coins);
                collected->reset();
            } else {
                available_coins = (*collected)->coins;
            }
        } else {
            available_coins = CollectAvailableCoins(wallet, &coin_control, params.effective_feerate);
            if (collected) *collected = CollectedCoins{params.effective_feerate, available_coins};
        }
    }

    util::Result<SelectionResult> selected{RunCoinSelection(wallet, available_coins, preset_inputs, selection_target, coin_control, params)};
    if (!selected) {
        if (HasSelectionErrorText(selected)) return util::Error{util::ErrorString(selected)};
        if (preset_inputs.total_value + available_coins.total_value >= recipients_sum &&
            preset_inputs.total_effective_value.value_or(0) + available_coins.total_effective_value.value_or(0) < selection_target) {
            return util::Error{tinyformat::FormatBilingual("The total exceeds your balance when the %s transaction fee is included.", FormatAmount(not_input_fees))};
        }
        // Without the coins left out the payment might have been made: say why they were.
        if (available_coins.uncosted_left_out) {
            return util::Error{Translated("Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed transactions.")};
        }
        return util::Error{Translated("Insufficient funds")};
    }
    const SelectionResult& result{*selected};

    // Room for the change output, so inserting it does not move the recipients' outputs again.
    tx_new.vout.reserve(recipients.size() + 1);
    for (const CRecipient& recipient : recipients) tx_new.vout.emplace_back(recipient.amount, GetScriptForDestination(recipient.destination));

    std::optional<unsigned int> change_pos;
    const CAmount change_amount{result.GetChange(params.min_viable_change, params.change_fee)};
    if (change_amount > 0) {
        if (change_position && *change_position > tx_new.vout.size()) {
            return util::Error{Translated("Transaction change output index out of range")};
        }
        change_pos = change_position ? *change_position : static_cast<unsigned int>(rng_fast.Below(tx_new.vout.size() + 1));
        tx_new.vout.insert(tx_new.vout.begin() + *change_pos, CTxOut{change_amount, change_script});
    }

    std::vector<std::shared_ptr<COutput>> selected_coins{result.GetShuffledInputVector()};
    if (coin_control.HasSelectedInputs()) {
        // Inputs without a recorded position compare equal, so they keep their shuffled order.
        std::stable_sort(selected_coins.begin(), selected_coins.end(), [&](const auto& a, const auto& b) {
            const std::optional<unsigned int> pos_a{coin_control.PositionOf(a->outpoint)};
            const std::optional<unsigned int> pos_b{coin_control.PositionOf(b->outpoint)};
            return pos_a && (!pos_b || *pos_a < *pos_b);
        });
    }

    const bool replaceable{coin_control.m_replaceable.value_or(wallet.m_signal_replaceable)};
    const uint32_t default_sequence{replaceable ? CTxIn::SEQUENCE_FINAL - 2 : CTxIn::SEQUENCE_FINAL - 1};
    bool use_anti_fee_sniping{true};
    for (const auto& coin : selected_coins) {
        const std::optional<uint32_t> sequence{coin_control.SequenceOf(coin->outpoint)};
        // A caller who sets a sequence has its own plans for the lock time.
        if (sequence) use_anti_fee_sniping = false;
        CTxIn& txin{tx_new.vin.emplace_back(coin->outpoint, CScript{}, sequence.value_or(default_sequence))};
        const auto [script_sig, witness]{coin_control.ScriptsOf(coin->outpoint)};
        if (script_sig) txin.scriptSig = *script_sig;
        if (witness) txin.scriptWitness = *witness;
    }
    if (coin_control.m_locktime) {
        tx_new.nLockTime = *coin_control.m_locktime;
    } else if (use_anti_fee_sniping) {
        ApplyAntiFeeSnipingLockTime(tx_new, rng_fast, wallet);
    }

    const SignedTxSize tx_sizes{EstimateSignedTxSize(CTransaction{tx_new}, wallet, &coin_control)};
    if (tx_sizes.vsize == -1) return util::Error{Translated("Missing solving data for estimating transaction size")};

    const CAmount fee_needed{params.effective_feerate.GetFee(static_cast<int32_t>(tx_sizes.vsize)) + result.GetTotalBumpFees()};
    const CAmount selected_value{result.GetSelectedValue()};
    CAmount current_fee{selected_value - OutputTotal(tx_new)};
    if (current_fee < 0) return InternalCheckError("Fee paid < 0");

    if (change_pos && fee_needed < current_fee) {
        tx_new.vout[*change_pos].nValue += current_fee - fee_needed;
        current_fee = selected_value - OutputTotal(tx_new);
        if (fee_needed != current_fee) return InternalCheckError("Change adjustment: Fee needed != fee paid");
    }

    if (params.subtract_fee_outputs) {
        // Negative when the selection overpaid without change: the flagged outputs then grow.
        const CAmount to_reduce{fee_needed - current_fee};
        size_t i{0};
        bool first{true};
        for (const CRecipient& recipient : recipients) {
            if (change_pos && i == *change_pos) ++i;
            CTxOut& txout{tx_new.vout[i]};
            if (recipient.subtract_fee) {
                txout.nValue -= to_reduce / outputs_to_subtract_fee_from;
                if (first) {
                    txout.nValue -= to_reduce % outputs_to_subtract_fee_from;
                    first = false;
                }
                if (IsDustOutput(txout, dust_feerate)) {
                    if (txout.nValue < 0) return util::Error{Translated("The transaction amount is too small to pay the fee")};
                    return util::Error{Translated("The transaction amount is too small to send after the fee has been deducted")};
                }
            }
            ++i;
        }
        current_fee = selected_value - OutputTotal(tx_new);
        if (fee_needed != current_fee) return InternalCheckError("SFFO: Fee needed != fee paid");
    } else if (fee_needed > current_fee) {
        return InternalCheckError("Fee needed > fee paid");
    }

    if (change_pos && change_script.empty()) return util::Error{change_error};

    if (sign && !wallet.SignTx(tx_new)) return util::Error{SigningFailure(wallet, tx_new)};

    CTransactionRef tx{MakeTransactionRef(std::move(tx_new))};
    // Unsigned, the estimate stands for the signatures still to come.
    const int64_t weight{sign ? int64_t{TransactionWeight(*tx)} : tx_sizes.weight};
    if (weight > int64_t{MAX_STANDARD_TX_WEIGHT}) return util::Error{Translated("Transaction too large")};

    if (current_fee > wallet.m_default_max_tx_fee) return util::Error{common::TransactionErrorText(TransactionError::MAX_FEE_EXCEEDED)};

    if (util::Result<void> limits{CheckChainLimits(wallet, tx)}; !limits) return util::Error{util::ErrorString(limits)};

    reservation.Keep();

    wallet.WalletLogPrintf("Coin Selection: Algorithm:%s, Waste Metric Score:%d\n", SelectionMethodName(result.GetAlgorithm()), result.GetWaste());
    const EstimatorBucket& pass{fee_calc.est.pass};
    const EstimatorBucket& fail{fee_calc.est.fail};
    wallet.WalletLogPrintf("Fee Calculation: Fee:%d Bytes:%u Tgt:%d (requested %d) Reason:\"%s\" Decay %.5f: Estimation: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
                           current_fee, tx_sizes.vsize, fee_calc.returnedTarget, fee_calc.desiredTarget, common::FeeReasonText(fee_calc.reason),
                           fee_calc.est.decay, pass.start, pass.end, BucketPercent(pass), pass.withinTarget, pass.totalConfirmed,
                           pass.inMempool, pass.leftMempool, fail.start, fail.end, BucketPercent(fail), fail.withinTarget,
                           fail.totalConfirmed, fail.inMempool, fail.leftMempool);
    std::set<Txid> parents_outside_pool;
    for (const auto& coin : result.GetInputSet()) {
        if (!coin->in_mempool) parents_outside_pool.insert(coin->outpoint.hash);
    }
    return CreatedTransactionResult{tx, current_fee, fee_calc, change_pos, std::move(parents_outside_pool)};
}

namespace {

/** The caller's build, or the one spending whole address groups when that costs little more. */
util::Result<CreatedTransactionResult> CreateCheaperBuild(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                          std::optional<unsigned int> change_position, const CCoinControl& coin_control,
                                                          bool sign)
{
    AssertLockHeld(wallet.cs_wallet);
    // The second build differs only in how it groups: the coins are those the first collected,
    // unless the fee rate they were valued with moved in between.
    std::optional<CollectedCoins> collected;
    util::Result<CreatedTransactionResult> ungrouped{CreateTransactionInternal(wallet, recipients, change_position, coin_control, sign, &collected)};
    if (!ungrouped) return ungrouped;

    const CAmount allowance{wallet.m_max_partial_spend_avoidance_fee};
    if (ungrouped->fee_paid > 0 && allowance >= 0 && !coin_control.m_avoid_partial_spends) {
        CCoinControl grouped_control{coin_control};
        grouped_control.m_avoid_partial_spends = true;
        // The first build kept its change address; the second pays change to the same one.
        if (ungrouped->change_position) {
            ExtractDestination(ungrouped->transaction->vout[*ungrouped->change_position].scriptPubKey, grouped_control.m_change_dest);
        }
        // The last build: it takes the coins, so a large wallet's are not held twice while it selects.
        if (collected) collected->last_use = true;
        util::Result<CreatedTransactionResult> grouped{CreateTransactionInternal(wallet, recipients, change_position, grouped_control, sign, &collected)};
        if (grouped) {
            const bool use_grouped{grouped->fee_paid <= ungrouped->fee_paid + allowance};
            wallet.WalletLogPrintf("Fee non-grouped = %lld, grouped = %lld, using %s\n", ungrouped->fee_paid, grouped->fee_paid,
                                   use_grouped ? "grouped" : "non-grouped");
            if (use_grouped) return grouped;
        }
    }
    return ungrouped;
}

} // namespace

bilingual_str UnsettledParentsError()
{
    return Translated("The unconfirmed transactions the inputs depend on kept changing in the mempool; try again");
}

bilingual_str LockTimeLeftChainError()
{
    return Translated("The blocks the lock time was taken from kept leaving the chain; try again");
}

std::string WithdrawnBuildsError(const std::string& last_withdrawal)
{
    if (last_withdrawal == LockTimeLeftChainError().original) return last_withdrawal;
    return UnsettledParentsError().original;
}

util::Result<CreatedTransactionResult> CreateTransaction(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                         std::optional<unsigned int> change_position,
                                                         const CCoinControl& coin_control, bool sign)
{
    if (recipients.empty()) return util::Error{Translated("Transaction must have at least one recipient")};
    if (std::any_of(recipients.begin(), recipients.end(), [](const CRecipient& recipient) { return recipient.amount < 0; })) {
        return util::Error{Translated("Transaction amounts must not be negative")};
    }

    // Held across the builds, so nothing a later one reads can change in between.
    std::lock_guard lock{wallet.cs_wallet};
    CCoinControl control{coin_control};
    for (int build{1};; ++build) {
        util::Result<CreatedTransactionResult> created{CreateCheaperBuild(wallet, recipients, change_position, control, sign)};
        if (!created) return created;
        // The wallet's records lag the node: the pool may hold a parent again that the coins'
        // collection found confirmed. Asked last, as near the commit as the builder gets.
        const auto back_in_pool{std::ranges::find_if(created->parents_outside_pool, [&](const Txid& txid) { return wallet.chain().inMempool(txid); })};
        if (back_in_pool == created->parents_outside_pool.end()) return created;
        wallet.WalletLogPrintf("CreateTransaction: input transaction %s is in the mempool again; building again\n", back_in_pool->ToString());
        if (build == MAX_PAYMENT_BUILDS) return util::Error{UnsettledParentsError()};
        if (std::holds_alternative<CNoDestination>(control.m_change_dest) && created->change_position) {
            ExtractDestination(created->transaction->vout[*created->change_position].scriptPubKey, control.m_change_dest);
        }
    }
}


util::Result<CreatedTransactionResult> FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                                       const std::vector<CRecipient>& recipients,
                                                       std::optional<unsigned int> change_position, bool lock_unspents,
                                                       CCoinControl coin_control)
{
    // Set also when 0: the caller's lock time is kept, with no anti-fee-sniping value.
    coin_control.m_locktime = tx.nLockTime;
    coin_control.m_version = tx.version;

    std::lock_guard lock{wallet.cs_wallet};
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& txin : tx.vin) coins[txin.prevout];
    wallet.chain().lookupCoins(coins);

    for (const CTxIn& txin : tx.vin) {
        const COutPoint& outpoint{txin.prevout};
        PreselectedInput& preset{coin_control.SelectInput(outpoint)};
        if (!wallet.IsMine(outpoint)) {
            const Coin& coin{coins.at(outpoint)};
            if (coin.out.IsNull()) return util::Error{Translated("Unable to find UTXO for external input")};
            preset.SetPrevOutput(coin.out);
        }
        preset.SetSequenceNumber(txin.nSequence);
        preset.SetScriptSig(txin.scriptSig);
        preset.SetWitness(txin.scriptWitness);
    }

    util::Result<CreatedTransactionResult> created{CreateTransaction(wallet, recipients, change_position, coin_control, /*sign=*/false)};
    if (!created) return created;
    if (lock_unspents) {
        for (const CTxIn& txin : created->transaction->vin) wallet.LockOutpoint(txin.prevout, /*persist=*/false);
    }
    return created;
}

} // namespace wallet
