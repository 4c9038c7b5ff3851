// A fake wallet with coins for the coin control and send page tests: coins grouped by address as
// the wallet lists them, output locks kept (and whether each was to be stored), outputs answered
// from the coins, and a minimum fee of one zlettin per byte. GUI thread only.
#ifndef ZELTAR_QT_TEST_COINWALLET_H
#define ZELTAR_QT_TEST_COINWALLET_H

#include <qt/test/addressbookfixture.h>

#include <interfaces/wallet.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

class CoinWallet : public AddressBookWallet
{
public:
    using Coins = std::map<CTxDestination, std::vector<std::pair<COutPoint, interfaces::WalletTxOutput>>>;
    Coins coins;
    std::set<COutPoint> locks;
    /** The persist flag of every lockOutput call. */
    std::vector<bool> lock_persist;
    size_t output_queries{0};

    /** Adds a coin to the group of group_dest paying to script, at output n of the transaction HashOf(tx_byte). */
    COutPoint addCoin(const CTxDestination& group_dest, const CScript& script, CAmount value, uint8_t tx_byte, uint32_t n, int depth, int64_t time)
    {
        uint256 hash;
        *hash.begin() = tx_byte;
        const COutPoint outpoint{Txid::FromUint256(hash), n};
        interfaces::WalletTxOutput out;
        out.txout = CTxOut{value, script};
        out.depth = depth;
        out.time = time;
        coins[group_dest].emplace_back(outpoint, out);
        return outpoint;
    }

    Coins listCoinsByAddress() override { return coins; }
    std::vector<interfaces::WalletTxOutput> getOutputs(const std::vector<COutPoint>& outpoints) override
    {
        ++output_queries;
        std::vector<interfaces::WalletTxOutput> outputs;
        for (const COutPoint& outpoint : outpoints) {
            interfaces::WalletTxOutput found;
            for (const auto& [dest, list] : coins) {
                for (const auto& [point, out] : list) {
                    if (point == outpoint) found = out;
                }
            }
            outputs.push_back(found);
        }
        return outputs;
    }
    bool lockOutput(const COutPoint& outpoint, bool persist) override
    {
        lock_persist.push_back(persist);
        return locks.insert(outpoint).second;
    }
    bool unlockOutput(const COutPoint& outpoint) override { return locks.erase(outpoint) > 0; }
    bool isOutputLocked(const COutPoint& outpoint) override { return locks.count(outpoint) > 0; }
    void listLockedOutputs(std::vector<COutPoint>& outpoints) override { outpoints.assign(locks.begin(), locks.end()); }
    CAmount getMinimumFee(unsigned int tx_bytes, const wallet::CCoinControl&, int*, FeeReason*) override { return tx_bytes; }
};

#endif // ZELTAR_QT_TEST_COINWALLET_H
