// One row of the transaction history: the share of a wallet transaction that one row shows, and
// its status, recomputed lazily when the best block moves or the wallet reports an update.
// Made by the transaction table model from the wallet's summaries; plain values, GUI thread.
#ifndef ZELTAR_QT_TRANSACTIONRECORD_H
#define ZELTAR_QT_TRANSACTIONRECORD_H

#include <consensus/amount.h>
#include <primitives/transaction_identifier.h>
#include <uint256.h>

#include <QList>
#include <QString>

#include <cstdint>
#include <string>

namespace interfaces {
struct WalletTxStatus;
struct WalletTxSummary;
} // namespace interfaces

class TransactionStatus
{
public:
    enum Status {
        Confirmed = 0,
        Unconfirmed = 1,
        Confirming = 2,
        Conflicted = 3,
        Abandoned = 4,
        Immature = 5,
        NotAccepted = 6,
    };

    bool countsTowardBalance{false};
    /** Compared as text: height, coinbase last, time received, output index, sends before receipts. */
    std::string sortKey;
    int maturesIn{0};
    int state{Unconfirmed};
    int64_t depth{0};
    /** The best block the status was computed at; null until the first computation. */
    uint256 statusBlockHash;
    /** Set by a wallet update of the transaction. */
    bool needsRefresh{false};
};

class TransactionRecord
{
public:
    enum Type {
        Other = 0,
        Mined = 1,
        SentToAddress = 2,
        SentToOther = 3,
        ReceivedWithAddress = 4,
        ReceivedFromOther = 5,
    };

    /** From this depth a transaction that is not mined is Confirmed. */
    static constexpr int RecommendedConfirmations{6};

    TransactionRecord(const Txid& txid_in, int64_t time_in) : txid{txid_in}, time{time_in} {}
    TransactionRecord(const Txid& txid_in, int64_t time_in, Type type_in, const std::string& address_in, CAmount debit_in, CAmount credit_in)
        : txid{txid_in}, time{time_in}, type{type_in}, address{address_in}, debit{debit_in}, credit{credit_in}
    {
    }

    static bool showTransaction();
    /** Possibly empty: a transaction whose every output is change gives no row. */
    static QList<TransactionRecord> fromWalletTx(const interfaces::WalletTxSummary& wtx);

    void recomputeStatus(const interfaces::WalletTxStatus& wtx, const uint256& block_hash);
    /** block_hash must not be null. */
    bool isStatusStale(const uint256& block_hash) const;
    /** 64 lower-case hex digits in display order. */
    QString txidString() const;
    int outputIndex() const { return m_output_index; }

    Txid txid;
    int64_t time;
    int type{Other};
    std::string address;
    CAmount debit{0};
    CAmount credit{0};
    TransactionStatus status;

private:
    int m_output_index{0};
};

#endif // ZELTAR_QT_TRANSACTIONRECORD_H
