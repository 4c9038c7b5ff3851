#include <rpc/blockstats.h>

#include <chain.h>
#include <consensus/consensus.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/blockjson.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <serialize.h>
#include <tinyformat.h>
#include <undo.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>

namespace {

using RType = RPCResult::Type;

/** Bytes a coin takes in the UTXO index beyond its serialized output. */
constexpr int64_t PER_UTXO_OVERHEAD{41};
constexpr int64_t MIN_TX_SIZE_START{4'000'000};

int64_t UtxoEntrySize(const CTxOut& out)
{
    return PER_UTXO_OVERHEAD + static_cast<int64_t>(GetSerializeSize(out));
}

/** Which parts of the walk a selection needs; an empty selection needs all of them. */
struct StatsGroups {
    bool median_size;
    bool median_fee;
    bool percentiles;
    bool inputs;
    bool outputs;
    bool sizes;
    bool weights;
    bool witness_sums;
};

StatsGroups SelectGroups(const std::set<std::string>& stats)
{
    const bool all{stats.empty()};
    const auto has{[&](const char* name) { return stats.contains(name); }};
    StatsGroups groups{};
    groups.median_size = all || has("mediantxsize");
    groups.median_fee = all || has("medianfee");
    groups.percentiles = all || has("feerate_percentiles");
    groups.inputs = all || groups.median_fee || groups.percentiles || has("utxo_increase") || has("utxo_increase_actual") ||
                    has("utxo_size_inc") || has("utxo_size_inc_actual") || has("totalfee") || has("avgfee") || has("avgfeerate") ||
                    has("minfee") || StatsSelectionHasAny(stats, "maxfee", "minfeerate", "maxfeerate");
    groups.outputs = all || groups.inputs || has("total_out");
    groups.sizes = all || groups.median_size || has("total_size") || has("avgtxsize") ||
                   StatsSelectionHasAny(stats, "mintxsize", "maxtxsize", "swtotal_size");
    groups.weights = all || has("total_weight") || has("avgfeerate") || has("swtotal_weight") || groups.percentiles || has("minfeerate") ||
                     has("maxfeerate");
    groups.witness_sums = all || StatsSelectionHasAny(stats, "swtxs", "swtotal_size", "swtotal_weight");
    return groups;
}

/** a + b, or none when the sum leaves the 64-bit range. */
bool AddChecked(CAmount& sum, CAmount value)
{
    return !__builtin_add_overflow(sum, value, &sum);
}

} // namespace

CAmount TruncatedMedian(std::vector<CAmount>& values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t size{values.size()};
    if (size % 2 == 1) return values[size / 2];
    return (values[size / 2 - 1] + values[size / 2]) / 2;
}

void FeeRatePercentilesByWeight(std::array<CAmount, BLOCK_STATS_PERCENTILES>& result, std::vector<std::pair<CAmount, int64_t>>& scores,
                                const int64_t total_weight)
{
    if (scores.empty()) return;
    std::sort(scores.begin(), scores.end());

    const double weight{static_cast<double>(total_weight)};
    const std::array<double, BLOCK_STATS_PERCENTILES> thresholds{weight / 10.0, weight * 0.25, weight * 0.5, (3.0 * weight) * 0.25,
                                                                 (weight * 9.0) / 10.0};
    int64_t cumulative_weight{0};
    size_t next{0};
    for (const auto& [fee_rate, tx_weight] : scores) {
        cumulative_weight += tx_weight;
        while (next < BLOCK_STATS_PERCENTILES && static_cast<double>(cumulative_weight) >= thresholds[next]) {
            result[next] = fee_rate;
            ++next;
        }
    }
    // Rounding can leave the top thresholds unmet by the last running sum.
    for (; next < BLOCK_STATS_PERCENTILES; ++next) result[next] = scores.back().first;
}

bool StatsSelectionHasAny(const std::set<std::string>& stats, std::string_view first, std::string_view second, std::string_view third)
{
    for (const std::string_view name : {first, second, third}) {
        if (stats.contains(std::string{name})) return true;
    }
    return false;
}

UniValue ComputeBlockStats(const CBlockIndex& blockindex, const CBlock& block, const CBlockUndo& blockundo, const std::set<std::string>& stats,
                           const CChainParams& params)
{
    const StatsGroups groups{SelectGroups(stats)};
    const bool duplicate_coinbase{kernel::IsDuplicateCoinbaseUnspendable(blockindex)};

    int64_t inputs{0};
    int64_t outputs{0};
    CAmount total_out{0};
    int64_t total_size{0};
    int64_t total_weight{0};
    int64_t min_size{MIN_TX_SIZE_START};
    int64_t max_size{0};
    int64_t witness_txs{0};
    int64_t witness_size{0};
    int64_t witness_weight{0};
    CAmount total_fee{0};
    CAmount min_fee{MAX_MONEY};
    CAmount max_fee{0};
    CAmount min_fee_rate{MAX_MONEY};
    CAmount max_fee_rate{0};
    int64_t utxo_size_inc{0};
    int64_t spendable_outputs{0};
    int64_t spendable_utxo_size_inc{0};
    std::vector<CAmount> fees;
    std::vector<int64_t> sizes;
    std::vector<std::pair<CAmount, int64_t>> fee_rates;

    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        outputs += static_cast<int64_t>(tx.vout.size());

        CAmount tx_total_out{0};
        bool totals_fit{true};
        if (groups.outputs) {
            for (const CTxOut& out : tx.vout) {
                totals_fit = AddChecked(tx_total_out, out.nValue) && totals_fit;
                const int64_t entry_size{UtxoEntrySize(out)};
                utxo_size_inc += entry_size;
                // Outputs that can never be spent stay out of the set; so does a duplicate coinbase.
                if (blockindex.nHeight > 0 && !out.scriptPubKey.IsUnspendable() && !(duplicate_coinbase && i == 0)) {
                    ++spendable_outputs;
                    spendable_utxo_size_inc += entry_size;
                }
            }
        }
        if (tx.IsCoinBase()) continue;

        inputs += static_cast<int64_t>(tx.vin.size());
        total_out += tx_total_out;

        int64_t tx_size{0};
        if (groups.sizes) {
            tx_size = tx.ComputeSerializedSize();
            if (groups.median_size) sizes.push_back(tx_size);
            max_size = std::max(max_size, tx_size);
            min_size = std::min(min_size, tx_size);
            total_size += tx_size;
        }
        int64_t weight{0};
        if (groups.weights) {
            uint64_t stripped_size{0};
            uint64_t full_size{0};
            CountTransactionSize(tx, stripped_size, /*with_witness=*/false);
            CountTransactionSize(tx, full_size, /*with_witness=*/true);
            weight = static_cast<int64_t>((WITNESS_SCALE_FACTOR - 1) * stripped_size + full_size);
            total_weight += weight;
        }
        if (groups.witness_sums && tx.HasWitness()) {
            ++witness_txs;
            witness_size += tx_size;
            witness_weight += weight;
        }
        if (groups.inputs) {
            const CTxUndo& txundo{blockundo.vtxundo.at(i - 1)};
            CAmount tx_total_in{0};
            for (const Coin& coin : txundo.vprevout) {
                totals_fit = AddChecked(tx_total_in, coin.out.nValue) && totals_fit;
                const int64_t entry_size{UtxoEntrySize(coin.out)};
                utxo_size_inc -= entry_size;
                spendable_utxo_size_inc -= entry_size;
            }
            // Sums beyond the 64-bit range stand as -1, which the range check refuses like any bad fee.
            CAmount txfee{-1};
            if (!totals_fit || __builtin_sub_overflow(tx_total_in, tx_total_out, &txfee)) txfee = -1;
            CHECK_NONFATAL(MoneyRange(txfee));
            if (groups.median_fee) fees.push_back(txfee);
            max_fee = std::max(max_fee, txfee);
            min_fee = std::min(min_fee, txfee);
            total_fee += txfee;

            const CAmount fee_rate{weight ? (txfee * static_cast<CAmount>(WITNESS_SCALE_FACTOR)) / weight : 0};
            if (groups.percentiles) fee_rates.emplace_back(fee_rate, weight);
            max_fee_rate = std::max(max_fee_rate, fee_rate);
            min_fee_rate = std::min(min_fee_rate, fee_rate);
        }
    }

    std::array<CAmount, BLOCK_STATS_PERCENTILES> percentiles{};
    FeeRatePercentilesByWeight(percentiles, fee_rates, total_weight);
    UniValue percentiles_json{UniValue::VARR};
    for (const CAmount rate : percentiles) percentiles_json.PushBack(rate);

    const int64_t spending_txs{static_cast<int64_t>(block.vtx.size()) - 1};
    UniValue full{UniValue::VOBJ};
    full.Reserve(31);
    full.AppendKeyValue("avgfee", spending_txs > 0 ? total_fee / spending_txs : 0);
    full.AppendKeyValue("avgfeerate", total_weight ? (total_fee * static_cast<CAmount>(WITNESS_SCALE_FACTOR)) / total_weight : 0);
    full.AppendKeyValue("avgtxsize", spending_txs > 0 ? total_size / spending_txs : 0);
    full.AppendKeyValue("blockhash", blockindex.GetBlockHash().ToHex());
    full.AppendKeyValue("feerate_percentiles", std::move(percentiles_json));
    full.AppendKeyValue("height", int64_t{blockindex.nHeight});
    full.AppendKeyValue("ins", inputs);
    full.AppendKeyValue("maxfee", max_fee);
    full.AppendKeyValue("maxfeerate", max_fee_rate);
    full.AppendKeyValue("maxtxsize", max_size);
    full.AppendKeyValue("medianfee", TruncatedMedian(fees));
    full.AppendKeyValue("mediantime", blockindex.GetMedianTimePast());
    full.AppendKeyValue("mediantxsize", TruncatedMedian(sizes));
    full.AppendKeyValue("minfee", min_fee == MAX_MONEY ? 0 : min_fee);
    full.AppendKeyValue("minfeerate", min_fee_rate == MAX_MONEY ? 0 : min_fee_rate);
    full.AppendKeyValue("mintxsize", min_size == MIN_TX_SIZE_START ? 0 : min_size);
    full.AppendKeyValue("outs", outputs);
    full.AppendKeyValue("subsidy", GetBlockSubsidy(blockindex.nHeight, params.consensus));
    full.AppendKeyValue("swtotal_size", witness_size);
    full.AppendKeyValue("swtotal_weight", witness_weight);
    full.AppendKeyValue("swtxs", witness_txs);
    full.AppendKeyValue("time", int64_t{blockindex.nTime});
    full.AppendKeyValue("total_out", total_out);
    full.AppendKeyValue("total_size", total_size);
    full.AppendKeyValue("total_weight", total_weight);
    full.AppendKeyValue("totalfee", total_fee);
    full.AppendKeyValue("txs", static_cast<uint64_t>(block.vtx.size()));
    full.AppendKeyValue("utxo_increase", outputs - inputs);
    full.AppendKeyValue("utxo_size_inc", utxo_size_inc);
    full.AppendKeyValue("utxo_increase_actual", spendable_outputs - inputs);
    full.AppendKeyValue("utxo_size_inc_actual", spendable_utxo_size_inc);

    if (stats.empty()) return full;
    UniValue selected{UniValue::VOBJ};
    for (const std::string& name : stats) {
        const UniValue& value{full.FindValue(name)};
        if (value.IsNull()) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, tinyformat::FormatToString("Invalid selected statistic '%s'", name));
        selected.AppendKeyValue(name, value);
    }
    return selected;
}

RPCMethod getblockstats()
{
    const std::string example_hash{"\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\""};
    const std::string example_stats{"[\"minfeerate\",\"avgfeerate\"]"};
    return RPCMethod{
        "getblockstats",
        "Compute per block statistics for a given window. All amounts are in zlettins.\n"
        "It won't work for some heights with pruning.\n",
        {
            {"hash_or_height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The block hash or height of the target block",
             RPCArgOptions{.no_type_check = true, .type_text = {"", "string or numeric"}}},
            {"stats", RPCArg::Type::ARR, RPCArg::DefaultText{"all values"}, "Values to plot (see result below)",
             {
                 {"height", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Selected statistic"},
                 {"time", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Selected statistic"},
             },
             RPCArgOptions{.oneline_description = "stats"}},
        },
        RPCResult{
            RType::OBJ, "", "",
            {
                {RType::NUM, "avgfee", /*optional=*/true, "Average fee in the block"},
                {RType::NUM, "avgfeerate", /*optional=*/true, "Average feerate (in zlettins per virtual byte)"},
                {RType::NUM, "avgtxsize", /*optional=*/true, "Average transaction size"},
                {RType::STR_HEX, "blockhash", /*optional=*/true, "The block hash (to check for potential reorgs)"},
                {RType::ARR_TUPLE, "feerate_percentiles", /*optional=*/true,
                 "Feerates at the 10th, 25th, 50th, 75th, and 90th percentile weight unit (in zlettins per virtual byte)",
                 {
                     {RType::NUM, "10th_percentile_feerate", "The 10th percentile feerate"},
                     {RType::NUM, "25th_percentile_feerate", "The 25th percentile feerate"},
                     {RType::NUM, "50th_percentile_feerate", "The 50th percentile feerate"},
                     {RType::NUM, "75th_percentile_feerate", "The 75th percentile feerate"},
                     {RType::NUM, "90th_percentile_feerate", "The 90th percentile feerate"},
                 }},
                {RType::NUM, "height", /*optional=*/true, "The height of the block"},
                {RType::NUM, "ins", /*optional=*/true, "The number of inputs (excluding coinbase)"},
                {RType::NUM, "maxfee", /*optional=*/true, "Maximum fee in the block"},
                {RType::NUM, "maxfeerate", /*optional=*/true, "Maximum feerate (in zlettins per virtual byte)"},
                {RType::NUM, "maxtxsize", /*optional=*/true, "Maximum transaction size"},
                {RType::NUM, "medianfee", /*optional=*/true, "Truncated median fee in the block"},
                {RType::NUM, "mediantime", /*optional=*/true, "The block median time past"},
                {RType::NUM, "mediantxsize", /*optional=*/true, "Truncated median transaction size"},
                {RType::NUM, "minfee", /*optional=*/true, "Minimum fee in the block"},
                {RType::NUM, "minfeerate", /*optional=*/true, "Minimum feerate (in zlettins per virtual byte)"},
                {RType::NUM, "mintxsize", /*optional=*/true, "Minimum transaction size"},
                {RType::NUM, "outs", /*optional=*/true, "The number of outputs"},
                {RType::NUM, "subsidy", /*optional=*/true, "The block subsidy"},
                {RType::NUM, "swtotal_size", /*optional=*/true, "Total size of all segwit transactions"},
                {RType::NUM, "swtotal_weight", /*optional=*/true, "Total weight of all segwit transactions"},
                {RType::NUM, "swtxs", /*optional=*/true, "The number of segwit transactions"},
                {RType::NUM, "time", /*optional=*/true, "The block time"},
                {RType::NUM, "total_out", /*optional=*/true, "Total amount in all outputs (excluding coinbase and thus reward [ie subsidy + totalfee])"},
                {RType::NUM, "total_size", /*optional=*/true, "Total size of all non-coinbase transactions"},
                {RType::NUM, "total_weight", /*optional=*/true, "Total weight of all non-coinbase transactions"},
                {RType::NUM, "totalfee", /*optional=*/true, "The fee total"},
                {RType::NUM, "txs", /*optional=*/true, "The number of transactions (including coinbase)"},
                {RType::NUM, "utxo_increase", /*optional=*/true, "The increase/decrease in the number of unspent outputs (not discounting op_return and similar)"},
                {RType::NUM, "utxo_size_inc", /*optional=*/true, "The increase/decrease in size for the utxo index (not discounting op_return and similar)"},
                {RType::NUM, "utxo_increase_actual", /*optional=*/true, "The increase/decrease in the number of unspent outputs, not counting unspendables"},
                {RType::NUM, "utxo_size_inc_actual", /*optional=*/true, "The increase/decrease in size for the utxo index, not counting unspendables"},
            }},
        RPCExamples{HelpCliCommand("getblockstats", "'" + example_hash + "' '" + example_stats + "'") +
                    HelpCliCommand("getblockstats", "1000 '" + example_stats + "'") +
                    HelpCurlCommand("getblockstats", example_hash + ", " + example_stats) +
                    HelpCurlCommand("getblockstats", "1000, " + example_stats)},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const CBlockIndex& blockindex{*ParseHashOrHeight(request.params[0], chainman)};

            std::set<std::string> stats;
            if (!request.params[1].IsNull()) {
                for (const UniValue& name : request.params[1].GetArray().GetValues()) stats.insert(name.GetStr());
            }

            // Both are read whatever the selection: a pruned block fails even for "height".
            const CBlock block{ReadBlockOrThrow(chainman.m_blockman, blockindex)};
            const CBlockUndo blockundo{ReadBlockUndoOrThrow(chainman.m_blockman, blockindex)};
            return ComputeBlockStats(blockindex, block, blockundo, stats, chainman.GetParams());
        },
    };
}
