#include <qt/transactionrecord.h>

#include <interfaces/wallet.h>
#include <key_io.h>
#include <tinyformat.h>

#include <cassert>
#include <variant>

bool TransactionRecord::showTransaction()
{
    return true;
}

QList<TransactionRecord> TransactionRecord::fromWalletTx(const interfaces::WalletTxSummary& wtx)
{
    QList<TransactionRecord> parts;
    if (!wtx.tx) return parts;
    const int64_t time{wtx.time};
    const CAmount credit{wtx.credit};
    const CAmount debit{wtx.debit};
    const CAmount net{credit - debit};
    const Txid txid{wtx.tx->GetHash()};

    bool all_from_me{false};
    bool any_from_me{false};
    if (!wtx.is_coinbase) {
        all_from_me = true;
        for (const bool mine : wtx.input_is_mine) {
            all_from_me = all_from_me && mine;
            any_from_me = any_from_me || mine;
        }
    }

    if (all_from_me || !any_from_me) {
        CAmount fee{debit - wtx.tx->GetValueOut()};
        const auto flag{[](const std::vector<bool>& flags, size_t i) { return i < flags.size() && flags[i]; }};
        const auto note{[&](const char* key) {
            const auto it{wtx.values.find(key)};
            return it == wtx.values.end() ? std::string{} : it->second;
        }};
        for (size_t i{0}; i < wtx.tx->vout.size(); ++i) {
            const CTxOut& txout{wtx.tx->vout[i]};
            const CTxDestination dest{i < wtx.output_destination.size() ? wtx.output_destination[i] : CTxDestination{CNoDestination{}}};
            if (all_from_me) {
                // Change is neither spent nor received: it gets no row at all.
                if (flag(wtx.output_is_change, i)) continue;
                TransactionRecord sent{txid, time};
                sent.m_output_index = static_cast<int>(i);
                if (!std::holds_alternative<CNoDestination>(dest)) {
                    sent.type = SentToAddress;
                    sent.address = EncodeDestination(dest);
                } else {
                    sent.type = SentToOther;
                    sent.address = note("to");
                }
                CAmount value{txout.nValue};
                // The fee belongs to the first send row only.
                if (fee > 0) {
                    value += fee;
                    fee = 0;
                }
                sent.debit = -value;
                parts.append(sent);
            }
            if (flag(wtx.output_is_mine, i)) {
                TransactionRecord received{txid, time};
                received.m_output_index = static_cast<int>(i);
                received.credit = txout.nValue;
                if (flag(wtx.output_destination_is_mine, i)) {
                    received.type = ReceivedWithAddress;
                    received.address = EncodeDestination(dest);
                } else {
                    received.type = ReceivedFromOther;
                    received.address = note("from");
                }
                if (wtx.is_coinbase) received.type = Mined;
                parts.append(received);
            }
        }
    } else {
        parts.append(TransactionRecord{txid, time, Other, "", net, 0});
    }
    return parts;
}

void TransactionRecord::recomputeStatus(const interfaces::WalletTxStatus& wtx, const uint256& block_hash)
{
    int type_rank{9};
    if (type == SentToAddress || type == SentToOther) type_rank = 2;
    if (type == ReceivedWithAddress || type == ReceivedFromOther) type_rank = 3;
    status.sortKey = tinyformat::FormatToString("%010d-%01d-%010u-%03d-%d", wtx.block_height, wtx.is_coinbase ? 1 : 0, wtx.time_received,
                                                m_output_index, type_rank);
    status.countsTowardBalance = wtx.is_trusted && wtx.blocks_to_maturity <= 0;
    status.depth = wtx.depth;
    status.statusBlockHash = block_hash;

    if (type == Mined) {
        if (wtx.blocks_to_maturity > 0) {
            if (wtx.is_confirmed) {
                status.state = TransactionStatus::Immature;
                status.maturesIn = wtx.blocks_to_maturity;
            } else {
                status.state = TransactionStatus::NotAccepted;
            }
        } else {
            status.state = TransactionStatus::Confirmed;
        }
    } else if (status.depth < 0) {
        status.state = TransactionStatus::Conflicted;
    } else if (status.depth == 0) {
        status.state = wtx.is_abandoned ? TransactionStatus::Abandoned : TransactionStatus::Unconfirmed;
    } else if (status.depth < RecommendedConfirmations) {
        status.state = TransactionStatus::Confirming;
    } else {
        status.state = TransactionStatus::Confirmed;
    }
    status.needsRefresh = false;
}

bool TransactionRecord::isStatusStale(const uint256& block_hash) const
{
    assert(!block_hash.IsNull());
    return status.statusBlockHash != block_hash || status.needsRefresh;
}

QString TransactionRecord::txidString() const
{
    return QString::fromStdString(txid.ToString());
}
