// Transactions for wallet record tests: outpoints of unknown transactions, payments, re-signed
// twins and coinbases. Nothing here is valid on a chain; the wallet never checks.
#ifndef ZELTAR_TEST_WALLET_WALLET_TX_RECORDS_H
#define ZELTAR_TEST_WALLET_WALLET_TX_RECORDS_H

#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace wallet {

inline COutPoint Foreign(unsigned char fill, uint32_t n = 0)
{
    return COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, fill)}), n};
}

inline CTransactionRef Pay(const std::vector<COutPoint>& from, const std::vector<CScript>& to, bool witness = false)
{
    CMutableTransaction mtx;
    for (const COutPoint& prevout : from) {
        mtx.vin.emplace_back(prevout);
        if (witness) mtx.vin.back().scriptWitness.stack.push_back({0x01, 0x02});
    }
    for (const CScript& script : to) mtx.vout.emplace_back(1000, script);
    return MakeTransactionRef(std::move(mtx));
}

/** The same transaction signed differently: another txid, equal but for signatures. */
inline CTransactionRef Resigned(const CTransactionRef& tx, unsigned char sig)
{
    CMutableTransaction mtx{*tx};
    mtx.vin[0].scriptSig = CScript() << std::vector<unsigned char>{sig};
    return MakeTransactionRef(std::move(mtx));
}

inline CTransactionRef Coinbase(const CScript& to, int64_t height = 5)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{});
    mtx.vin.back().scriptSig = CScript() << height << OP_0;
    mtx.vout.emplace_back(5000, to);
    return MakeTransactionRef(std::move(mtx));
}

} // namespace wallet

#endif // ZELTAR_TEST_WALLET_WALLET_TX_RECORDS_H
