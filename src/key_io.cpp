/*
 * Turns destinations, private keys and extended keys into text and back, using the prefixes of a
 * CChainParams. An address being encoded goes through DestinationEncoder, which picks Base58Check
 * or a witness encoding by the destination's type; a text being decoded is routed by its opening
 * characters to DecodeBech32 or DecodeBase58Address. A refused text shows in the result, a
 * CNoDestination or a key left unset. The secret and extended-key functions finish by calling Wipe
 * on their payload.
 */
#include <key_io.h>

#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <support/cleanse.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <span>

namespace {

// Base58 payload limits: one version byte and a 20-byte hash; an address text read only to choose the message.
constexpr int ADDRESS_PAYLOAD_LIMIT = 21;
constexpr int ANY_BASE58_LIMIT = 100;
// Room for a one-byte prefix, 32 secret bytes and the marker of a compressed key.
constexpr int SECRET_PAYLOAD_LIMIT = 34;
constexpr int EXTKEY_PAYLOAD_LIMIT = 78;

void Wipe(std::vector<unsigned char>& buffer)
{
    // Must come before clear(), which sets the size to zero and would leave nothing to overwrite.
    WipeMemory(buffer.data(), buffer.size());
    buffer.clear();
}

// Regroups values of from_bits bits into values of to_bits bits; decoding rejects bad padding.
template <int from_bits, int to_bits, bool pad, typename In>
bool ConvertBits(std::vector<unsigned char>& out, const In& in)
{
    constexpr uint32_t max_value = (1u << to_bits) - 1;
    // Bits already emitted stay in the upper part of acc until unsigned shifts push them out; the
    // mask drops those still present. Input values must fit in from_bits, as they are not masked.
    uint32_t acc = 0;
    int bits = 0;
    for (const auto value : in) {
        acc = (acc << from_bits) | value;
        bits += from_bits;
        while (bits >= to_bits) {
            bits -= to_bits;
            out.push_back(static_cast<unsigned char>((acc >> bits) & max_value));
        }
    }
    // Encoding fills the last group with zeros: the single byte 0xFF gives 31, then the 3 bits
    // left become 11100, which is 28. Decoding refuses a leftover of 5 or more bits, a surplus
    // input value, and a leftover bit that is set; a 32-byte program arrives as 52 values or 260
    // bits, so its 4 spare bits must be zero.
    if (pad) {
        if (bits > 0) out.push_back(static_cast<unsigned char>((acc << (to_bits - bits)) & max_value));
    } else if (bits >= from_bits || ((acc << (to_bits - bits)) & max_value) != 0) {
        return false;
    }
    return true;
}

bool StartsWith(const std::vector<unsigned char>& data, const std::vector<unsigned char>& prefix)
{
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

std::string EncodeWitness(const CChainParams& params, unsigned int version, std::span<const unsigned char> program)
{
    // The version stands as a value of its own, ahead of the regrouped program, so it must stay
    // below 32.
    std::vector<unsigned char> values{static_cast<unsigned char>(version)};
    // Rounds up: 20 bytes are 160 bits and give 32 values, 33 with the version.
    values.reserve(1 + (program.size() * 8 + 4) / 5);
    ConvertBits<8, 5, true>(values, program);
    return bech32::Encode(version == 0 ? bech32::Encoding::BECH32 : bech32::Encoding::BECH32M, params.bech32Hrp, values);
}

std::string EncodeHashAddress(const std::vector<unsigned char>& prefix, std::span<const unsigned char> hash)
{
    std::vector<unsigned char> payload = prefix;
    payload.insert(payload.end(), hash.begin(), hash.end());
    return EncodeBase58Check(payload);
}

// Applied by std::visit, which fails to compile when an alternative of the variant fits no
// overload. It holds the parameters by reference, so they must outlive it.
class DestinationEncoder
{
public:
    explicit DestinationEncoder(const CChainParams& params) : m_params{params} {}

    std::string operator()(const PKHash& id) const
    {
        return EncodeHashAddress(m_params.base58Prefixes[CChainParams::PUBKEY_ADDRESS], {id.begin(), id.size()});
    }
    std::string operator()(const ScriptHash& id) const
    {
        return EncodeHashAddress(m_params.base58Prefixes[CChainParams::SCRIPT_ADDRESS], {id.begin(), id.size()});
    }
    std::string operator()(const WitnessV0KeyHash& id) const { return EncodeWitness(m_params, 0, {id.begin(), id.size()}); }
    std::string operator()(const WitnessV0ScriptHash& id) const { return EncodeWitness(m_params, 0, {id.begin(), id.size()}); }
    std::string operator()(const WitnessV1Taproot& tap) const { return EncodeWitness(m_params, 1, {tap.begin(), tap.size()}); }
    std::string operator()(const WitnessUnknown& id) const
    {
        const unsigned int version = id.GetWitnessVersion();
        const auto& program = id.GetWitnessProgram();
        // Version 0 has its own two types and is refused here; the bounds 1 to 16 and 2 to 40
        // bytes match what DecodeBech32 accepts.
        if (version < 1 || version > 16 || program.size() < 2 || program.size() > 40) return {};
        return EncodeWitness(m_params, version, program);
    }
    std::string operator()(const CNoDestination&) const { return {}; }
    std::string operator()(const PubKeyDestination&) const { return {}; }

private:
    const CChainParams& m_params;
};

const char* UnitWord(size_t length) { return length == 1 ? "byte" : "bytes"; }

// The checks run from the checksum inwards to the program, and the first that fails chooses the
// message. error_locations is written only when the Bech32 decoding itself fails, so the caller's
// vector keeps its contents in the other cases.
CTxDestination DecodeBech32(const std::string& str, const CChainParams& params, std::string& error_msg, std::vector<int>* error_locations)
{
    const auto decoded = bech32::Decode(str);
    if (decoded.encoding == bech32::Encoding::INVALID) {
        auto [message, locations] = bech32::LocateErrors(str);
        error_msg = std::move(message);
        if (error_locations) *error_locations = std::move(locations);
        return CNoDestination{};
    }
    // Guards the read of data[0] and the subspan(1) below.
    if (decoded.data.empty()) {
        error_msg = "Empty Bech32 data section";
        return CNoDestination{};
    }
    // DecodeDestination compared only the opening characters, so a longer prefix can arrive here:
    // where the chain uses ab, text beginning abc1 does.
    if (decoded.hrp != params.bech32Hrp) {
        error_msg = tinyformat::FormatToString("Invalid or unsupported prefix for Segwit (Bech32) address (expected %s, got %s).", params.bech32Hrp, decoded.hrp);
        return CNoDestination{};
    }
    const unsigned int version = decoded.data[0];
    if (version == 0 && decoded.encoding != bech32::Encoding::BECH32) {
        error_msg = "Version 0 witness address must use Bech32 checksum";
        return CNoDestination{};
    }
    if (version != 0 && decoded.encoding != bech32::Encoding::BECH32M) {
        error_msg = "Version 1+ witness address must use Bech32m checksum";
        return CNoDestination{};
    }
    std::vector<unsigned char> program;
    program.reserve(((decoded.data.size() - 1) * 5) / 8);
    if (!ConvertBits<5, 8, false>(program, std::span{decoded.data}.subspan(1))) {
        error_msg = "Invalid padding in Bech32 data section";
        return CNoDestination{};
    }
    const size_t length = program.size();
    if (version == 0) {
        // The length alone tells the two version 0 forms apart, 20 or 32 bytes. Other lengths are
        // errors here, while later versions keep unknown lengths as WitnessUnknown.
        if (length == WitnessV0KeyHash::size()) return WitnessV0KeyHash{uint160{program}};
        if (length == WitnessV0ScriptHash::size()) return WitnessV0ScriptHash{uint256{program}};
        error_msg = tinyformat::FormatToString("Invalid Bech32 v0 address program size (%d %s), per KEP141", length, UnitWord(length));
        return CNoDestination{};
    }
    if (version == 1 && length == XOnlyPubKey::size()) return WitnessV1Taproot{XOnlyPubKey{program}};
    // Tested before the general case, which would otherwise return it as a plain WitnessUnknown.
    if (CScript::IsPayToAnchor(static_cast<int>(version), program)) return PayToAnchor{};
    // The version is one 5-bit value, so 17 to 31 can be written in the text but name no witness
    // version.
    if (version > 16) {
        error_msg = "Invalid Bech32 address witness version";
        return CNoDestination{};
    }
    if (length < 2 || length > 40) {
        error_msg = tinyformat::FormatToString("Invalid Bech32 address program size (%d %s)", length, UnitWord(length));
        return CNoDestination{};
    }
    return WitnessUnknown{version, program};
}

CTxDestination DecodeBase58Address(const std::string& str, const CChainParams& params, std::string& error_msg)
{
    std::vector<unsigned char> data;
    if (!DecodeBase58Check(str, data, ADDRESS_PAYLOAD_LIMIT)) {
        // A second decoding without the checksum, used only to tell a mistyped or wrong-length
        // address from text that is not Base58.
        error_msg = DecodeBase58(str, data, ANY_BASE58_LIMIT) ? "Invalid checksum or length of Base58 address (P2PKH or P2SH)" :
                                                               "Invalid or unsupported Segwit (Bech32) or Base58 encoding.";
        return CNoDestination{};
    }
    const auto& key_prefix = params.base58Prefixes[CChainParams::PUBKEY_ADDRESS];
    const auto& script_prefix = params.base58Prefixes[CChainParams::SCRIPT_ADDRESS];
    const std::span<const unsigned char> bytes{data};
    if (data.size() == key_prefix.size() + 20 && StartsWith(data, key_prefix)) {
        return PKHash{uint160{bytes.subspan(key_prefix.size())}};
    }
    if (data.size() == script_prefix.size() + 20 && StartsWith(data, script_prefix)) {
        return ScriptHash{uint160{bytes.subspan(script_prefix.size())}};
    }
    if (StartsWith(data, script_prefix) || StartsWith(data, key_prefix)) {
        error_msg = "Invalid length for Base58 address (P2PKH or P2SH)";
    } else {
        error_msg = "Invalid or unsupported Base58-encoded address.";
    }
    return CNoDestination{};
}

// Extended private keys pass through these buffers, so both kinds wipe them.
template <typename ExtKey>
std::string EncodeExtended(const std::vector<unsigned char>& prefix, const ExtKey& key)
{
    std::vector<unsigned char> data = prefix;
    data.resize(prefix.size() + EXTKEY_SIZE);
    key.Encode(data.data() + prefix.size());
    std::string ret = EncodeBase58Check(data);
    Wipe(data);
    return ret;
}

template <typename ExtKey>
ExtKey DecodeExtended(const std::string& str, const std::vector<unsigned char>& prefix)
{
    ExtKey key;
    std::vector<unsigned char> data;
    // The exact size is tested before Decode, which is handed a bare pointer and no length. When a
    // test fails the key stays default-constructed, and the caller must check it.
    if (DecodeBase58Check(str, data, EXTKEY_PAYLOAD_LIMIT) && data.size() == prefix.size() + EXTKEY_SIZE && StartsWith(data, prefix)) {
        key.Decode(data.data() + prefix.size());
    }
    Wipe(data);
    return key;
}

} // namespace

std::string EncodeDestination(const CTxDestination& dest)
{
    return EncodeDestination(dest, GetChainParams());
}

std::string EncodeDestination(const CTxDestination& dest, const CChainParams& params)
{
    return std::visit(DestinationEncoder{params}, dest);
}

CTxDestination DecodeDestination(const std::string& str, const CChainParams& params, std::string& error_msg, std::vector<int>* error_locations)
{
    error_msg.clear();
    const std::string& hrp = params.bech32Hrp;
    // Only a copy of the opening characters is lowered, so an upper-case address is still routed
    // to the Bech32 side. A text shorter than the prefix cannot match and goes to Base58.
    const bool is_bech32 = AsciiToLower(std::string_view{str}.substr(0, hrp.size())) == hrp;
    return is_bech32 ? DecodeBech32(str, params, error_msg, error_locations) : DecodeBase58Address(str, params, error_msg);
}

CTxDestination DecodeDestination(const std::string& str, std::string& error_msg, std::vector<int>* error_locations)
{
    return DecodeDestination(str, GetChainParams(), error_msg, error_locations);
}

CTxDestination DecodeDestination(const std::string& str)
{
    std::string error_msg;
    return DecodeDestination(str, error_msg);
}

bool IsValidDestinationString(const std::string& str, const CChainParams& params)
{
    std::string error_msg;
    return IsValidDestination(DecodeDestination(str, params, error_msg, nullptr));
}

bool IsValidDestinationString(const std::string& str)
{
    return IsValidDestinationString(str, GetChainParams());
}

std::string EncodeSecret(const CKey& key)
{
    Assert(key.IsValid());
    std::vector<unsigned char> data = GetChainParams().base58Prefixes[CChainParams::SECRET_KEY];
    const auto* secret = reinterpret_cast<const unsigned char*>(key.begin());
    data.insert(data.end(), secret, secret + key.size());
    // Makes the payload one byte longer, 34 instead of 33 with a one-byte prefix; DecodeSecret
    // reads the choice back from that length and byte.
    if (key.IsCompressed()) data.push_back(1);
    std::string ret = EncodeBase58Check(data);
    Wipe(data);
    return ret;
}

CKey DecodeSecret(const std::string& str)
{
    CKey key;
    std::vector<unsigned char> data;
    if (DecodeBase58Check(str, data, SECRET_PAYLOAD_LIMIT)) {
        const auto& prefix = GetChainParams().base58Prefixes[CChainParams::SECRET_KEY];
        const size_t start = prefix.size();
        // A payload with the extra byte counts as compressed only if that byte is 1; with another
        // value it fits neither length and the key stays unset.
        const bool compressed = data.size() == start + 33 && data.back() == 1;
        if ((data.size() == start + 32 || compressed) && StartsWith(data, prefix)) {
            key.Set(data.begin() + start, data.begin() + start + 32, compressed);
        }
    }
    Wipe(data);
    return key;
}

std::string EncodeExtPubKey(const CExtPubKey& key)
{
    return EncodeExtended(GetChainParams().base58Prefixes[CChainParams::EXT_PUBLIC_KEY], key);
}

CExtPubKey DecodeExtPubKey(const std::string& str)
{
    // The prefix is what separates public from private text, as both go through the same template
    // with the same length.
    return DecodeExtended<CExtPubKey>(str, GetChainParams().base58Prefixes[CChainParams::EXT_PUBLIC_KEY]);
}

std::string EncodeExtKey(const CExtKey& key)
{
    return EncodeExtended(GetChainParams().base58Prefixes[CChainParams::EXT_SECRET_KEY], key);
}

CExtKey DecodeExtKey(const std::string& str)
{
    return DecodeExtended<CExtKey>(str, GetChainParams().base58Prefixes[CChainParams::EXT_SECRET_KEY]);
}
