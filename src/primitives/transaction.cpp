/*
 * Derives transaction ids, output totals and serialized sizes, and renders transactions as text.
 * Building a CTransaction fills the lists first, then the witness flag, the txid and the witness
 * hash, because each step reads what the earlier ones stored. The size count repeats the layout of
 * SerializeTransaction by hand, so a change to the wire form has to be made in both places.
 */
#include <primitives/transaction.h>

#include <crypto/hex_base.h>
#include <hash.h>
#include <tinyformat.h>

#include <span>
#include <stdexcept>

namespace {
// Two digits per byte, so cuts at 24 and 30 characters show the first 12 and 15 bytes.
std::string ScriptHex(const CScript& script)
{
    return HexEncode(std::span<const uint8_t>{script.data(), script.size()});
}
} // namespace

std::string COutPoint::ToString() const
{
    return tinyformat::FormatToString("COutPoint(%s, %u)", hash.ToString().substr(0, 10), n);
}

std::string CTxIn::ToString() const
{
    std::string str{"CTxIn("};
    str += prevout.ToString();
    // A coinbase input spends nothing, so its scriptSig is free data and is printed whole.
    if (prevout.IsNull()) {
        str += tinyformat::FormatToString(", coinbase %s", ScriptHex(scriptSig));
    } else {
        str += tinyformat::FormatToString(", scriptSig=%s", ScriptHex(scriptSig).substr(0, 24));
    }
    if (nSequence != SEQUENCE_FINAL) str += tinyformat::FormatToString(", nSequence=%u", nSequence);
    str += ")";
    return str;
}

std::string CTxOut::ToString() const
{
    // C++ division truncates toward zero, so a negative value carries its sign in both parts.
    return tinyformat::FormatToString("CTxOut(nValue=%d.%08d, scriptPubKey=%s)", nValue / COIN, nValue % COIN, ScriptHex(scriptPubKey).substr(0, 30));
}

Txid CMutableTransaction::GetHash() const
{
    // Witness stacks are left out, so editing them does not change the txid.
    return Txid::FromUint256((HashWriter{} << TX_SER_NO_WITNESS(*this)).GetHash());
}

CTransaction::CTransaction(const CMutableTransaction& tx)
    : vin(tx.vin), vout(tx.vout), version(tx.version), nLockTime(tx.nLockTime),
      m_has_witness{ComputeHasWitness()}, hash{ComputeHash()}, m_witness_hash{ComputeWitnessHash()}
{
}

// The helpers in the initializer list read this object's own vin and vout, already filled by the
// moves, not the emptied lists of tx.
CTransaction::CTransaction(CMutableTransaction&& tx)
    : vin(std::move(tx.vin)), vout(std::move(tx.vout)), version(tx.version), nLockTime(tx.nLockTime),
      m_has_witness{ComputeHasWitness()}, hash{ComputeHash()}, m_witness_hash{ComputeWitnessHash()}
{
}

bool CTransaction::ComputeHasWitness() const
{
    for (const CTxIn& in : vin) {
        if (!in.scriptWitness.IsNull()) return true;
    }
    return false;
}

Txid CTransaction::ComputeHash() const
{
    return Txid::FromUint256((HashWriter{} << TX_SER_NO_WITNESS(*this)).GetHash());
}

Wtxid CTransaction::ComputeWitnessHash() const
{
    // Without witness data both forms are the same bytes: no second hash.
    if (!HasWitness()) return Wtxid::FromUint256(hash.ToUint256());
    return Wtxid::FromUint256((HashWriter{} << TX_SER_WITH_WITNESS(*this)).GetHash());
}

CAmount CTransaction::GetValueOut() const
{
    CAmount total = 0;
    for (const CTxOut& out : vout) {
        // Both operands are within the money range, so the sum cannot overflow.
        if (!MoneyRange(out.nValue) || !MoneyRange(total + out.nValue)) {
            throw std::runtime_error(std::string(__func__) + ": value out of range");
        }
        total += out.nValue;
    }
    return total;
}

unsigned int CTransaction::ComputeSerializedSize() const
{
    // With one input, one output, empty scripts and no witness: 4 + 1 + 41 + 1 + 9 + 4 = 60 bytes.
    uint64_t size = 4 + GetCompactSizeLength(vin.size());
    // Marker and flag bytes.
    if (m_has_witness) size += 2;
    for (const CTxIn& in : vin) {
        // Outpoint hash and index, the length-prefixed script, then the sequence number.
        size += 32 + 4 + GetCompactSizeLength(in.scriptSig.size()) + in.scriptSig.size() + 4;
        if (m_has_witness) {
            const auto& stack = in.scriptWitness.stack;
            // Once one input has a witness, inputs with an empty stack still write their zero
            // count, one byte each.
            size += GetCompactSizeLength(stack.size());
            for (const auto& item : stack) size += GetCompactSizeLength(item.size()) + item.size();
        }
    }
    size += GetCompactSizeLength(vout.size());
    for (const CTxOut& out : vout) size += 8 + GetCompactSizeLength(out.scriptPubKey.size()) + out.scriptPubKey.size();
    size += 4;
    return static_cast<unsigned int>(size);
}

std::string CTransaction::ToString() const
{
    std::string str;
    str += tinyformat::FormatToString("CTransaction(hash=%s, ver=%u, vin.size=%u, vout.size=%u, nLockTime=%u)\n",
                                      GetHash().ToString().substr(0, 10), version, vin.size(), vout.size(), nLockTime);
    for (const CTxIn& in : vin) str += "    " + in.ToString() + "\n";
    // A separate pass, so the witness lines follow all input lines in the same order, one per
    // input even when its stack is empty.
    for (const CTxIn& in : vin) str += "    " + in.scriptWitness.ToString() + "\n";
    for (const CTxOut& out : vout) str += "    " + out.ToString() + "\n";
    return str;
}
