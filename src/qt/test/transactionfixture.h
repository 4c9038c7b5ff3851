// The transaction history tests' set-up: a wallet handle with canned transaction summaries and
// statuses (and a switch that makes the status try fail as with a busy lock), a node with a
// settable debug mask and coin set, a wallet model over both, and builders of summaries.
// GUI thread; the fake takes notifications from other threads.
#ifndef ZELTAR_QT_TEST_TRANSACTIONFIXTURE_H
#define ZELTAR_QT_TEST_TRANSACTIONFIXTURE_H

#include <coins.h>
#include <interfaces/wallet.h>
#include <primitives/transaction.h>
#include <qt/clientmodel.h>
#include <qt/test/fakewallet.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

/** One ZLT in zlettins, so that the summaries' amounts read as coins. */
inline constexpr CAmount ZLT{100'000'000};

class TxFakeWallet : public FakeWallet
{
public:
    struct Entry {
        Entry() = default;
        Entry(interfaces::WalletTxSummary summary_in, const interfaces::WalletTxStatus& status_in) : summary{std::move(summary_in)}, status{status_in} {}
        interfaces::WalletTxSummary summary;
        interfaces::WalletTxStatus status;
        interfaces::WalletOrderForm order_form;
        bool in_mempool{false};
    };
    std::map<Txid, Entry> txs;
    /** tryGetTxStatus answers false while set. */
    std::atomic<bool> status_busy{false};
    std::atomic<int> status_tries{0};
    /** Runs inside getWalletTxs, before the answer is made. */
    std::function<void()> on_get_wallet_txs;
    std::map<COutPoint, CAmount> debits;
    std::set<std::pair<Txid, uint32_t>> mine_outputs;

    std::set<interfaces::WalletTxSummary, interfaces::WalletTxSummaryByTxid> getWalletTxs() override
    {
        if (on_get_wallet_txs) on_get_wallet_txs();
        std::set<interfaces::WalletTxSummary, interfaces::WalletTxSummaryByTxid> all;
        for (const auto& [txid, entry] : txs) all.insert(entry.summary);
        return all;
    }
    interfaces::WalletTxSummary getWalletTx(const Txid& txid) override
    {
        const auto it{txs.find(txid)};
        return it == txs.end() ? interfaces::WalletTxSummary{} : it->second.summary;
    }
    bool tryGetTxStatus(const Txid& txid, interfaces::WalletTxStatus& status, int& num_blocks, int64_t& block_time) override
    {
        ++status_tries;
        const auto it{txs.find(txid)};
        if (status_busy || it == txs.end()) return false;
        status = it->second.status;
        num_blocks = 200;
        block_time = 0;
        return true;
    }
    interfaces::WalletTxSummary getWalletTxWithStatus(const Txid& txid, interfaces::WalletTxStatus& status, interfaces::WalletOrderForm& order_form,
                                                      bool& in_mempool, int& num_blocks) override
    {
        const auto it{txs.find(txid)};
        num_blocks = 200;
        if (it == txs.end()) return {};
        status = it->second.status;
        order_form = it->second.order_form;
        in_mempool = it->second.in_mempool;
        return it->second.summary;
    }
    CTransactionRef getTx(const Txid& txid) override
    {
        const auto it{txs.find(txid)};
        return it == txs.end() ? nullptr : it->second.summary.tx;
    }
    CAmount getDebit(const CTxIn& txin) override
    {
        const auto it{debits.find(txin.prevout)};
        return it == debits.end() ? 0 : it->second;
    }
    bool inputIsMine(const CTxIn& txin) override { return debits.count(txin.prevout) > 0; }
    CAmount getCredit(const CTxOut& txout) override { return outputIsMine(txout) ? txout.nValue : 0; }
    bool outputIsMine(const CTxOut& txout) override
    {
        for (const auto& [txid, entry] : txs) {
            const auto& vout{entry.summary.tx->vout};
            for (uint32_t i{0}; i < vout.size(); ++i) {
                if (vout[i] == txout && mine_outputs.count({txid, i})) return true;
            }
        }
        return false;
    }

    /** The address book as the wallet lists it at load: receiving entries are the wallet's own. */
    std::vector<interfaces::WalletAddressEntry> getAddresses() override
    {
        std::vector<interfaces::WalletAddressEntry> entries;
        for (const auto& [dest, entry] : address_book) {
            entries.push_back({dest, entry.purpose == wallet::AddressPurpose::Receive, entry.purpose, entry.label});
        }
        return entries;
    }

    /** Stores the entry under its transaction's id and returns that id. */
    Txid add(const Entry& entry)
    {
        const Txid txid{entry.summary.tx->GetHash()};
        txs[txid] = entry;
        for (uint32_t i{0}; i < entry.summary.output_is_mine.size(); ++i) {
            if (entry.summary.output_is_mine[i]) mine_outputs.insert({txid, i});
        }
        return txid;
    }
};

class TxFakeNode : public WalletFakeNode
{
public:
    uint64_t log_mask{0};
    std::map<COutPoint, Coin> coins;
    uint64_t logCategoryMask() override { return log_mask; }
    std::optional<Coin> unspentCoin(const COutPoint& output) override
    {
        const auto it{coins.find(output)};
        if (it == coins.end()) return std::nullopt;
        return it->second;
    }
};

/** One output: value, destination, and its flags. */
struct OutputPlan {
    CAmount value;
    CTxDestination dest{CNoDestination{}};
    bool mine{false};
    bool change{false};
    bool dest_mine{false};
};

/**
 * A summary of a transaction with one input per flag (a coinbase when coinbase is set) and the
 * outputs given; debit and credit as the wallet would count them. seed keeps transactions apart.
 */
inline interfaces::WalletTxSummary MakeSummary(uint8_t seed, const std::vector<bool>& inputs_mine, const std::vector<OutputPlan>& outputs,
                                               CAmount debit, bool coinbase = false, int64_t time = 1'700'000'000)
{
    CMutableTransaction mtx;
    interfaces::WalletTxSummary wtx;
    if (coinbase) {
        mtx.vin.emplace_back(COutPoint{});
        mtx.vin.back().scriptSig = CScript{} << seed << OP_0;
    } else {
        for (size_t i{0}; i < inputs_mine.size(); ++i) mtx.vin.emplace_back(COutPoint{Txid::FromUint256(HashOf(seed)), static_cast<uint32_t>(i)});
        wtx.input_is_mine = inputs_mine;
    }
    for (const OutputPlan& out : outputs) {
        CScript script{GetScriptForDestination(out.dest)};
        if (std::holds_alternative<CNoDestination>(out.dest)) script = CScript{} << OP_RETURN << seed;
        mtx.vout.emplace_back(out.value, script);
        wtx.output_is_mine.push_back(out.mine);
        wtx.output_is_change.push_back(out.change);
        wtx.output_destination.push_back(out.dest);
        wtx.output_destination_is_mine.push_back(out.dest_mine);
        if (out.mine) wtx.credit += out.value;
        if (out.change) wtx.change += out.value;
    }
    wtx.tx = MakeTransactionRef(std::move(mtx));
    wtx.debit = debit;
    wtx.time = time;
    wtx.is_coinbase = coinbase;
    return wtx;
}

inline interfaces::WalletTxStatus MakeStatus(int depth, int block_height = 2147483647, bool trusted = true)
{
    interfaces::WalletTxStatus status;
    status.depth = depth;
    status.block_height = block_height;
    status.time_received = 900;
    status.is_trusted = trusted;
    status.is_confirmed = depth > 0;
    return status;
}

/** A wallet model over a TxFakeWallet; start() builds it once the wallet holds its transactions. */
struct TxModelFixture {
    static inline const uint256 TIP{HashOf(0x71)};

    TxFakeNode node;
    std::unique_ptr<ClientModel> client;
    TxFakeWallet* wallet;
    std::unique_ptr<TxFakeWallet> handle{std::make_unique<TxFakeWallet>()};
    std::unique_ptr<WalletModel> model;

    explicit TxModelFixture(OptionsModel* options = nullptr)
    {
        node.tip_hash = TIP;
        client = std::make_unique<ClientModel>(node, options);
        wallet = handle.get();
        wallet->last_processed_block = TIP;
    }
    ~TxModelFixture()
    {
        model.reset();
        client->stopNotifications();
    }
    TransactionTableModel& start(const PlatformStyle* style = nullptr)
    {
        model = std::make_unique<WalletModel>(std::move(handle), *client, style);
        return *model->transactionTableModel();
    }
    TransactionTableModel& table() const { return *model->transactionTableModel(); }
};

#endif // ZELTAR_QT_TEST_TRANSACTIONFIXTURE_H
