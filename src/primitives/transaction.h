// Transactions: outpoints, inputs, outputs, the editable CMutableTransaction and the immutable
// CTransaction with its ids cached at construction, and the one wire codec behind every transaction
// read or written (peers, block files, mempool file, PSBTs, hashing). A CTransaction never changes
// after construction, so CTransactionRef holders on any thread read it without locks;
// CMutableTransaction belongs to its owner.
#ifndef ZELTAR_PRIMITIVES_TRANSACTION_H
#define ZELTAR_PRIMITIVES_TRANSACTION_H

#include <consensus/amount.h>
#include <primitives/transaction_identifier.h>
#include <script/script.h>
#include <serialize.h>
#include <tx_ser_params.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

/** A reference to one output of an earlier transaction. */
class COutPoint
{
public:
    Txid hash;
    uint32_t n;

    static constexpr uint32_t NULL_INDEX = std::numeric_limits<uint32_t>::max();

    COutPoint() : n(NULL_INDEX) {}
    COutPoint(const Txid& hash_in, uint32_t n_in) : hash(hash_in), n(n_in) {}

    SERIALIZE_METHODS(COutPoint, obj) { READWRITE(obj.hash, obj.n); }

    void SetNull()
    {
        hash.SetNull();
        n = NULL_INDEX;
    }
    /** The coinbase's outpoint: zero hash and the null index; a zero hash alone is not null. */
    bool IsNull() const { return hash.IsNull() && n == NULL_INDEX; }

    /** Hash bytes in storage order, then the index: the order of every outpoint set and map. */
    friend bool operator<(const COutPoint& a, const COutPoint& b)
    {
        const int cmp = a.hash.Compare(b.hash);
        return cmp < 0 || (cmp == 0 && a.n < b.n);
    }
    friend bool operator==(const COutPoint& a, const COutPoint& b) { return a.hash == b.hash && a.n == b.n; }

    std::string ToString() const;
};

/** A transaction input; its witness travels only in the extended form. */
class CTxIn
{
public:
    COutPoint prevout;
    CScript scriptSig;
    uint32_t nSequence;
    CScriptWitness scriptWitness;

    /** A sequence number that disables lock-time and relative lock-time checks for the input. */
    static constexpr uint32_t SEQUENCE_FINAL = 0xffffffff;

    CTxIn() : nSequence(SEQUENCE_FINAL) {}
    explicit CTxIn(const COutPoint& prevout_in, const CScript& script_sig = CScript(), uint32_t sequence = SEQUENCE_FINAL)
        : prevout(prevout_in), scriptSig(script_sig), nSequence(sequence) {}
    CTxIn(const Txid& prev_hash, uint32_t prev_index, const CScript& script_sig = CScript(), uint32_t sequence = SEQUENCE_FINAL)
        : prevout(prev_hash, prev_index), scriptSig(script_sig), nSequence(sequence) {}

    SERIALIZE_METHODS(CTxIn, obj) { READWRITE(obj.prevout, obj.scriptSig, obj.nSequence); }

    std::string ToString() const;
};

/** A transaction output; the null output (value -1) stands for a spent coin. */
class CTxOut
{
public:
    CAmount nValue;
    CScript scriptPubKey;

    CTxOut() : nValue(-1) {}
    CTxOut(const CAmount& value, const CScript& script) : nValue(value), scriptPubKey(script) {}

    SERIALIZE_METHODS(CTxOut, obj) { READWRITE(obj.nValue, obj.scriptPubKey); }

    void SetNull()
    {
        nValue = -1;
        scriptPubKey.clear();
    }
    bool IsNull() const { return nValue == -1; }

    friend bool operator==(const CTxOut& a, const CTxOut& b) { return a.nValue == b.nValue && a.scriptPubKey == b.scriptPubKey; }

    std::string ToString() const;
};

struct CMutableTransaction;

/**
 * Writes tx in the legacy form, or in the extended form (marker 00, flag 01, witness stacks after
 * the outputs) when the parameter allows witnesses and some input has a non-empty stack.
 */
template <typename Stream, typename TxType>
void SerializeTransaction(const TxType& tx, Stream& s, const TxSerParams& params)
{
    const bool with_witness = params.with_witness && tx.HasWitness();
    Serialize(s, tx.version);
    if (with_witness) {
        // The marker reads as an empty input list to a decoder that knows no witnesses.
        const uint8_t marker_and_flag[2]{0x00, 0x01};
        s.write(std::as_bytes(std::span{marker_and_flag}));
    }
    Serialize(s, tx.vin);
    Serialize(s, tx.vout);
    if (with_witness) {
        for (const CTxIn& in : tx.vin) Serialize(s, in.scriptWitness.stack);
    }
    Serialize(s, tx.nLockTime);
}

/**
 * Reads tx in either form (the extended one only when the parameter allows witnesses). On failure
 * throws StreamError and leaves tx partly read, for the caller to discard. With witnesses allowed, a
 * legacy transaction without inputs has its output count read as the flag byte; peers rely on that.
 */
template <typename Stream>
void UnserializeTransaction(CMutableTransaction& tx, Stream& s, const TxSerParams& params);

/** The immutable transaction; ids and the has-witness flag are computed once, in the constructor. */
class CTransaction
{
public:
    static constexpr uint32_t CURRENT_VERSION{2};

    const std::vector<CTxIn> vin;
    const std::vector<CTxOut> vout;
    const uint32_t version;
    const uint32_t nLockTime;

private:
    // Declared in the order the constructor computes them.
    const bool m_has_witness;
    const Txid hash;
    const Wtxid m_witness_hash;

    bool ComputeHasWitness() const;
    Txid ComputeHash() const;
    Wtxid ComputeWitnessHash() const;

public:
    explicit CTransaction(const CMutableTransaction& tx);
    /** Takes over the inputs and outputs; tx is left with empty lists. */
    explicit CTransaction(CMutableTransaction&& tx);

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        SerializeTransaction(*this, s, s.template GetParams<TxSerParams>());
    }

    /** Reads a transaction; how CTransactionRef is decoded. */
    template <typename Stream>
    CTransaction(deserialize_type, Stream& s);

    const Txid& GetHash() const { return hash; }
    const Wtxid& GetWitnessHash() const { return m_witness_hash; }
    bool HasWitness() const { return m_has_witness; }

    /** Sum of the output values; throws std::runtime_error when a value or a partial sum leaves the money range. */
    CAmount GetValueOut() const;

    /** Bytes of the form written with witnesses allowed, counted without writing. */
    unsigned int ComputeSerializedSize() const;

    /** Exactly one input, and its outpoint is null. */
    bool IsCoinBase() const { return vin.size() == 1 && vin[0].prevout.IsNull(); }

    std::string ToString() const;
};

/** An editable transaction; becomes a CTransaction (or CTransactionRef) when done. */
struct CMutableTransaction {
    std::vector<CTxIn> vin;
    std::vector<CTxOut> vout;
    uint32_t version{CTransaction::CURRENT_VERSION};
    uint32_t nLockTime{0};

    CMutableTransaction() = default;
    explicit CMutableTransaction(const CTransaction& tx) : vin(tx.vin), vout(tx.vout), version(tx.version), nLockTime(tx.nLockTime) {}

    template <typename Stream>
    CMutableTransaction(deserialize_type, Stream& s)
    {
        Unserialize(s);
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        SerializeTransaction(*this, s, s.template GetParams<TxSerParams>());
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        UnserializeTransaction(*this, s, s.template GetParams<TxSerParams>());
    }

    /** The txid, computed on every call. */
    Txid GetHash() const;

    /** Some input has a non-empty witness stack (a scan of the inputs). */
    bool HasWitness() const
    {
        for (const CTxIn& in : vin) {
            if (!in.scriptWitness.IsNull()) return true;
        }
        return false;
    }
};

template <typename Stream>
void UnserializeTransaction(CMutableTransaction& tx, Stream& s, const TxSerParams& params)
{
    Unserialize(s, tx.version);
    uint8_t flags = 0;
    tx.vin.clear();
    tx.vout.clear();
    Unserialize(s, tx.vin);
    if (tx.vin.empty() && params.with_witness) {
        Unserialize(s, flags);
        if (flags != 0) {
            Unserialize(s, tx.vin);
            Unserialize(s, tx.vout);
        }
        // A zero flag ends the transaction: no inputs, no outputs.
    } else {
        Unserialize(s, tx.vout);
    }
    if (flags & 1) {
        flags ^= 1;
        for (CTxIn& in : tx.vin) Unserialize(s, in.scriptWitness.stack);
        // Also catches an extended form whose input list is empty.
        if (!tx.HasWitness()) throw StreamError("Superfluous witness record");
    }
    if (flags != 0) throw StreamError("Unknown transaction optional data");
    Unserialize(s, tx.nLockTime);
}

template <typename Stream>
CTransaction::CTransaction(deserialize_type, Stream& s) : CTransaction(CMutableTransaction(deserialize, s))
{
}

/** How blocks, the mempool, relay and wallets hold transactions. */
using CTransactionRef = std::shared_ptr<const CTransaction>;

/** One allocation for the reference count and the transaction. */
template <typename Tx>
CTransactionRef MakeTransactionRef(Tx&& tx)
{
    return std::make_shared<const CTransaction>(std::forward<Tx>(tx));
}

#endif // ZELTAR_PRIMITIVES_TRANSACTION_H
