/*
 * Builds, writes and reads partially signed transactions in the BIP 174 format: magic bytes, a
 * global map of key-value records that holds the unsigned transaction, then one map per input and
 * one per output. The number of maps is not stored; the reader takes it from the unsigned
 * transaction, so inputs[i] must always belong to vin[i] and outputs[i] to vout[i]. Decoding runs
 * from base64 text to raw bytes to Unserialize, which throws on bad data; the decode functions
 * turn that into false and an error text.
 */
#include <psbt.h>

#include <tx_ser_params.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <array>
#include <ios>
#include <string_view>

bool PSBTOutput::IsNull() const { return redeem_script.empty() && witness_script.empty() && hd_keypaths.empty() && unknown.empty(); }

// Creates one empty record per input and output, keeping the lists parallel from the start. A
// scriptSig in tx_in is not refused here, but Unserialize rejects a PSBT that carries one.
PartiallySignedTransaction::PartiallySignedTransaction(const CMutableTransaction& tx_in)
    : tx{tx_in}, inputs(tx_in.vin.size()), outputs(tx_in.vout.size())
{
}

bool PartiallySignedTransaction::IsNull() const { return !tx && inputs.empty() && outputs.empty() && unknown.empty(); }

uint32_t PartiallySignedTransaction::GetVersion() const { return version.value_or(0); }

bool PartiallySignedTransaction::AddInput(const CTxIn& txin, PSBTInput& psbtin)
{
    // The transaction must be set; on an empty PSBT this stops the program.
    CMutableTransaction& mtx{*Assert(tx)};
    // The witness is not part of an input's identity.
    const bool known{std::any_of(mtx.vin.begin(), mtx.vin.end(), [&txin](const CTxIn& in) {
        return in.prevout == txin.prevout && in.scriptSig == txin.scriptSig && in.nSequence == txin.nSequence;
    })};
    if (known) return false;
    mtx.vin.push_back(txin);
    // Signatures made earlier generally commit to a different transaction, so they are dropped
    // before the input joins this one. psbtin is the caller's object and is cleared there as well;
    // when the input is already known it stays untouched.
    psbtin.partial_sigs.clear();
    psbtin.final_script_sig.clear();
    psbtin.final_script_witness.SetNull();
    inputs.push_back(psbtin);
    return true;
}

bool PartiallySignedTransaction::AddOutput(const CTxOut& txout, const PSBTOutput& psbtout)
{
    Assert(tx)->vout.push_back(txout);
    // Pushed together with vout, so that both lists keep the same length and order.
    outputs.push_back(psbtout);
    return true;
}

std::string PSBTRoleName(PSBTRole role)
{
    switch (role) {
    case PSBTRole::CREATOR: return "creator";
    case PSBTRole::UPDATER: return "updater";
    case PSBTRole::SIGNER: return "signer";
    case PSBTRole::FINALIZER: return "finalizer";
    case PSBTRole::EXTRACTOR: return "extractor";
    }
    // The switch has no default, which lets a compiler warn about a new role without a name; a
    // value outside the enum stops here.
    Assert(false);
    return {};
}

size_t CountPSBTUnsignedInputs(const PartiallySignedTransaction& psbt)
{
    return static_cast<size_t>(std::count_if(psbt.inputs.begin(), psbt.inputs.end(), [](const PSBTInput& input) { return !input.IsSigned(); }));
}

namespace {

// The first four bytes are readable text; 0xff can't occur in ASCII or UTF-8, so a text file is
// not mistaken for a PSBT.
constexpr std::array<unsigned char, 5> PSBT_MAGIC{'p', 's', 'b', 't', 0xff};

// Record types of the global map.
constexpr uint8_t GLOBAL_UNSIGNED_TX{0x00};
constexpr uint8_t GLOBAL_XPUB{0x01};
constexpr uint8_t GLOBAL_VERSION{0xFB};
constexpr uint8_t GLOBAL_PROPRIETARY{0xFC};

constexpr uint32_t HIGHEST_READ_VERSION{0};

} // namespace

void PartiallySignedTransaction::Serialize(DataStream& s) const
{
    s.write(std::as_bytes(std::span{PSBT_MAGIC}));

    WriteCompactSizeAsValue(s, GLOBAL_UNSIGNED_TX);
    // The value is preceded by its length, so the size is computed first, and from the same
    // witness-free form that is then written.
    const auto without_witness{TX_SER_NO_WITNESS(*Assert(tx))};
    WriteCompactSize(s, GetSerializeSize(without_witness));
    s << without_witness;

    // xpubs groups keys by origin, but the format has one record per key, so the origin is
    // repeated for each key in its set.
    for (const auto& [origin, keys] : xpubs) {
        for (const CExtPubKey& xpub : keys) {
            std::array<unsigned char, EXTKEY_WITH_VERSION_SIZE> encoded;
            xpub.EncodeWithVersion(encoded.data());
            WritePSBTKey(s, GLOBAL_XPUB, encoded);
            WriteKeyOriginValue(s, origin);
        }
    }
    // Version 0 is implied by absence. A PSBT read with an explicit version 0 record is therefore
    // written back without it.
    if (GetVersion() > 0) {
        WriteCompactSizeAsValue(s, GLOBAL_VERSION);
        WriteCompactSize(s, sizeof(uint32_t));
        ser_writedata32(s, GetVersion());
    }
    WritePSBTProprietaryRecords(s, proprietary);
    for (const auto& [key, value] : unknown) s << key << value;
    // A key of length zero ends the map; Unserialize looks for exactly this empty key.
    s << uint8_t{0x00};

    for (const PSBTInput& input : inputs) input.Serialize(s);
    for (const PSBTOutput& output : outputs) output.Serialize(s);
}

// Expects an empty object: records are appended until their number matches the transaction, so
// leftovers would be counted as already read. If it throws, the object keeps whatever was read up
// to then.
void PartiallySignedTransaction::Unserialize(SpanReader& s)
{
    std::array<unsigned char, PSBT_MAGIC.size()> magic;
    s.read(std::as_writable_bytes(std::span{magic}));
    if (magic != PSBT_MAGIC) throw StreamError("Invalid PSBT magic bytes");

    std::set<std::vector<unsigned char>> seen_keys;
    // Extended keys compare by key and chain code alone here, whatever their version bytes.
    std::set<std::pair<CPubKey, ChainCode>> seen_xpubs;
    bool separator_found{false};
    while (!s.empty()) {
        std::vector<unsigned char> key;
        s >> key;
        if (key.empty()) {
            separator_found = true;
            break;
        }
        SpanReader skey{key};
        // The type is a compact size, one byte for values below 0xFD, so 0xFB and 0xFC still fit
        // in one. Reading through skey leaves it positioned after the type, where
        // ReadPSBTProprietary takes over.
        const uint64_t type{ReadCompactSize(skey)};
        switch (type) {
        case GLOBAL_UNSIGNED_TX: {
            if (!seen_keys.insert(key).second) throw StreamError("Duplicate Key, unsigned tx already provided");
            if (key.size() != 1) throw StreamError("Global unsigned tx key is more than one byte type");
            CMutableTransaction mtx;
            // Must be read as witness-free: a transaction without inputs starts its input list
            // with a count of 0, which the witness form would take for its marker.
            ReadPSBTValue(s, TX_SER_NO_WITNESS(mtx));
            for (const CTxIn& txin : mtx.vin) {
                if (!txin.scriptSig.empty() || !txin.scriptWitness.IsNull()) {
                    throw StreamError("Unsigned tx does not have empty scriptSigs and scriptWitnesses.");
                }
            }
            tx = std::move(mtx);
            break;
        }
        case GLOBAL_XPUB: {
            // The extra byte is the type. The check has to precede the decoding, which reads a
            // fixed number of bytes from key.data() + 1.
            if (key.size() != EXTKEY_WITH_VERSION_SIZE + 1) {
                throw StreamError("Size of key was not the expected size for the type global xpub");
            }
            CExtPubKey xpub;
            xpub.DecodeWithVersion(key.data() + 1);
            if (!xpub.pubkey.IsFullyValid()) throw StreamError("Invalid pubkey");
            if (!seen_xpubs.emplace(xpub.pubkey, xpub.chaincode).second) throw StreamError("Duplicate key, global xpub already provided");
            xpubs[ReadKeyOriginValue(s)].insert(xpub);
            break;
        }
        case GLOBAL_VERSION: {
            if (version) throw StreamError("Duplicate Key, version already provided");
            if (key.size() != 1) throw StreamError("Global version key is more than one byte type");
            uint32_t read_version;
            ReadPSBTValue(s, read_version);
            version = read_version;
            // With HIGHEST_READ_VERSION at 0, an explicit 0 passes and 1 is refused.
            if (read_version > HIGHEST_READ_VERSION) throw StreamError("Unsupported version number");
            break;
        }
        case GLOBAL_PROPRIETARY:
            ReadPSBTProprietary(s, skey, key, proprietary);
            break;
        default:
            // Types not handled above are kept rather than refused, and Serialize writes them
            // back.
            ReadPSBTUnknown(s, key, unknown);
            break;
        }
    }
    // Data that simply stops after a complete record also leaves the loop, and this tells it apart
    // from a finished map.
    if (!separator_found) throw StreamError("Separator is missing at the end of the global map");
    // Checked before the input maps, whose number comes from tx.
    if (!tx) throw StreamError("No unsigned transaction was provided");

    while (!s.empty() && inputs.size() < tx->vin.size()) {
        PSBTInput& input{inputs.emplace_back()};
        input.Unserialize(s);
        if (input.non_witness_utxo) {
            // The input was just appended, so its index is size() - 1: the first one read is
            // checked against vin[0].
            const COutPoint& prevout{tx->vin[inputs.size() - 1].prevout};
            // The txid commits to the outputs, so a match means that the amount and script in
            // vout[prevout.n] are those of the coin being spent.
            if (input.non_witness_utxo->GetHash() != prevout.hash) throw StreamError("Non-witness UTXO does not match outpoint hash");
            // With two outputs, n may be 0 or 1; n = 2 is refused, so later code can index vout by
            // it.
            if (prevout.n >= input.non_witness_utxo->vout.size()) throw StreamError("Input specifies output index that does not exist");
        }
    }
    // The loop also ends when the data runs out: two inputs in the transaction but only one map
    // fails here.
    if (inputs.size() != tx->vin.size()) throw StreamError("Inputs provided does not match the number of inputs in transaction.");

    while (!s.empty() && outputs.size() < tx->vout.size()) outputs.emplace_back().Unserialize(s);
    if (outputs.size() != tx->vout.size()) throw StreamError("Outputs provided does not match the number of outputs in transaction.");
}

/** The reader's own words when the bytes end before what they announce. */
static bool RanOutOfBytes(const std::exception& e)
{
    // Matched by prefix because the library may append its own text to what(). This relies on
    // SpanReader's exact wording; if that changes, truncated data gets the general message
    // instead.
    const std::string_view what{e.what()};
    return what.starts_with("SpanReader::read(): end of data") || what.starts_with("SpanReader::ignore(): end of data");
}

bool DecodeRawPSBT(PartiallySignedTransaction& psbt, std::span<const std::byte> bytes, std::string& error)
{
    SpanReader reader{bytes};
    try {
        psbt.Unserialize(reader);
    } catch (const std::ios_base::failure& e) {
        // Said the same way for the GUI's file and clipboard and for every RPC that takes a PSBT.
        error = RanOutOfBytes(e) ? "PSBT is truncated: its data ends before what it announces" : std::string{e.what()} + ": iostream error";
        return false;
    } catch (const std::exception& e) {
        // The handler for ios_base::failure has to come first, since that class derives from
        // std::exception and would otherwise be caught here.
        error = e.what();
        return false;
    }
    // Unserialize stops after the last output map and leaves further bytes unread, so they are
    // refused here. psbt is already filled in at this point; use it only when the result is true.
    if (!reader.empty()) {
        error = "extra data after PSBT";
        return false;
    }
    return true;
}

bool DecodeBase64PSBT(PartiallySignedTransaction& psbt, const std::string& base64, std::string& error)
{
    const auto bytes{Base64Decode(base64)};
    if (!bytes) {
        error = "invalid base64";
        return false;
    }
    return DecodeRawPSBT(psbt, std::as_bytes(std::span{*bytes}), error);
}
