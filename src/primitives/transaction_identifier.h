// The two transaction identifiers, txid (hash of the form without witness data) and wtxid (hash of
// the form with it), as distinct types so one is never passed where the other is meant, and
// GenTxid, an identifier tagged with its kind for relay and request tracking. Plain values: copy
// freely, share read-only.
#ifndef ZELTAR_PRIMITIVES_TRANSACTION_IDENTIFIER_H
#define ZELTAR_PRIMITIVES_TRANSACTION_IDENTIFIER_H

#include <uint256.h>

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

template <bool has_witness>
class transaction_identifier
{
    uint256 m_wrapped;

    explicit transaction_identifier(const uint256& wrapped) : m_wrapped{wrapped} {}

public:
    transaction_identifier() = default;

    /** Tags a hash computed elsewhere; the caller vouches for its kind. */
    static transaction_identifier FromUint256(const uint256& id) { return transaction_identifier{id}; }

    const uint256& ToUint256() const { return m_wrapped; }

    bool IsNull() const { return m_wrapped.IsNull(); }
    void SetNull() { m_wrapped.SetNull(); }
    std::string ToString() const { return m_wrapped.ToString(); }

    /** Bytewise from the first stored byte, as the blob orders. */
    int Compare(const transaction_identifier& other) const { return m_wrapped.Compare(other.m_wrapped); }
    friend bool operator==(const transaction_identifier& a, const transaction_identifier& b) { return a.Compare(b) == 0; }
    friend std::strong_ordering operator<=>(const transaction_identifier& a, const transaction_identifier& b) { return a.Compare(b) <=> 0; }

    const unsigned char* data() const { return m_wrapped.data(); }
    const unsigned char* begin() const { return m_wrapped.begin(); }
    const unsigned char* end() const { return m_wrapped.end(); }
    static constexpr unsigned int size() { return uint256::size(); }

    template <typename Stream>
    void Serialize(Stream& s) const { m_wrapped.Serialize(s); }
    template <typename Stream>
    void Unserialize(Stream& s) { m_wrapped.Unserialize(s); }
};

/** Hash of the transaction written without witness data. */
using Txid = transaction_identifier<false>;
/** Hash of the transaction written with its witness data; equals the txid when it has none. */
using Wtxid = transaction_identifier<true>;

/** A transaction identifier together with its kind (index 0: Txid, 1: Wtxid). */
class GenTxid : public std::variant<Txid, Wtxid>
{
public:
    using variant::variant;

    bool IsWtxid() const { return std::holds_alternative<Wtxid>(*this); }

    const uint256& ToUint256() const
    {
        return std::visit([](const auto& id) -> const uint256& { return id.ToUint256(); }, *this);
    }

    /** By kind first, then by the hash bytes. */
    friend bool operator==(const GenTxid& a, const GenTxid& b) { return a.index() == b.index() && a.ToUint256() == b.ToUint256(); }
    friend bool operator<(const GenTxid& a, const GenTxid& b)
    {
        if (a.index() != b.index()) return a.index() < b.index();
        return a.ToUint256() < b.ToUint256();
    }
};

#endif // ZELTAR_PRIMITIVES_TRANSACTION_IDENTIFIER_H
