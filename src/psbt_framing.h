// The byte framing of PSBT records: keys and values with their length prefixes, values read with
// a check of their stated size, key origins, and the records and readers that the global, input
// and output maps share (proprietary records, key paths, taproot key paths, MuSig2 keys).
// Used by the PSBT map readers and writers. Stateless templates over the caller's stream; any thread.
#ifndef ZELTAR_PSBT_FRAMING_H
#define ZELTAR_PSBT_FRAMING_H

#include <pubkey.h>
#include <script/keyorigin.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <array>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/**
 * A proprietary record of any map. The key is the whole record key (type included); subtype and
 * identifier are decoded copies, so identity and order go by the key alone.
 */
struct PSBTProprietary {
    uint64_t subtype{0};
    std::vector<unsigned char> identifier;
    std::vector<unsigned char> key;
    std::vector<unsigned char> value;

    friend bool operator<(const PSBTProprietary& a, const PSBTProprietary& b) { return a.key < b.key; }
    friend bool operator==(const PSBTProprietary& a, const PSBTProprietary& b) { return a.key == b.key; }
};

/** The keys of one MuSig2 nonce or partial-signature record; a key-path record has the all-zero leaf hash. */
struct MuSig2KeyIdentifier {
    CPubKey aggregate;
    CPubKey participant;
    uint256 leaf_hash;
};

/** Writes a key: its total length, the type, then the parts (anything with data() and size() in bytes). */
template <typename Stream, typename... Parts>
void WritePSBTKey(Stream& s, uint64_t type, const Parts&... parts)
{
    WriteCompactSize(s, GetCompactSizeLength(type) + (uint64_t{0} + ... + uint64_t{parts.size()}));
    WriteCompactSize(s, type);
    (s.write(std::as_bytes(std::span{parts.data(), parts.size()})), ...);
}

/** A key made of the record type only. */
template <typename Stream>
void WriteCompactSizeAsValue(Stream& s, uint64_t type)
{
    WriteCompactSize(s, GetCompactSizeLength(type));
    WriteCompactSize(s, type);
}

/** A witness stack as a value: its encoded size, then the stack. */
template <typename Stream>
void WritePSBTValue(Stream& s, const std::vector<std::vector<unsigned char>>& stack)
{
    uint64_t size{GetCompactSizeLength(stack.size())};
    for (const auto& item : stack) size += GetCompactSizeLength(item.size()) + item.size();
    WriteCompactSize(s, size);
    s << stack;
}

/** The fingerprint and the steps, with no length: the tail of every key-origin value. */
template <typename Stream>
void WriteKeyOriginBody(Stream& s, const KeyOrigin& origin)
{
    s.write(std::as_bytes(std::span{origin.fingerprint}));
    for (uint32_t step : origin.path) ser_writedata32(s, step);
}

template <typename Stream>
void WriteKeyOriginValue(Stream& s, const KeyOrigin& origin)
{
    WriteCompactSize(s, 4 + 4 * origin.path.size());
    WriteKeyOriginBody(s, origin);
}

template <typename Stream>
void WriteHDKeyPathRecords(Stream& s, uint8_t type, const std::map<CPubKey, KeyOrigin>& keypaths)
{
    for (const auto& [key, origin] : keypaths) {
        if (!key.IsValid()) throw StreamError("Invalid CPubKey being serialized");
        WritePSBTKey(s, type, key);
        WriteKeyOriginValue(s, origin);
    }
}

/** A taproot key-path value: one length, then the leaf-hash count and hashes, the fingerprint and the steps. */
template <typename Stream>
void WriteTaprootKeyPathValue(Stream& s, const std::set<uint256>& leaf_hashes, const KeyOrigin& origin)
{
    WriteCompactSize(s, GetCompactSizeLength(leaf_hashes.size()) + uint256::size() * leaf_hashes.size() + 4 + 4 * origin.path.size());
    s << leaf_hashes;
    WriteKeyOriginBody(s, origin);
}

/** The participants' key bytes one after another, as one byte string. */
template <typename Stream>
void WriteMuSig2ParticipantsValue(Stream& s, const std::vector<CPubKey>& participants)
{
    uint64_t size{0};
    for (const CPubKey& key : participants) size += key.size();
    WriteCompactSize(s, size);
    for (const CPubKey& key : participants) s.write(std::as_bytes(std::span{key.data(), key.size()}));
}

/** The stored key and value of each proprietary record, each as a byte string. */
template <typename Stream>
void WritePSBTProprietaryRecords(Stream& s, const std::set<PSBTProprietary>& proprietary)
{
    for (const PSBTProprietary& entry : proprietary) s << entry.key << entry.value;
}

/** Reads a key origin of length bytes. */
template <typename Stream>
KeyOrigin DeserializeKeyOrigin(Stream& s, uint64_t length)
{
    if (length == 0 || length % 4 != 0) throw StreamError("Invalid length for HD key path");
    KeyOrigin origin;
    s.read(std::as_writable_bytes(std::span{origin.fingerprint}));
    for (uint64_t i = 4; i < length; i += 4) origin.path.push_back(ser_readdata32(s));
    return origin;
}

template <typename Stream>
KeyOrigin ReadKeyOriginValue(Stream& s)
{
    return DeserializeKeyOrigin(s, ReadCompactSize(s));
}

/** Reads a value and checks that it used exactly its stated length. */
template <typename Stream, typename T>
void ReadPSBTValue(Stream& s, T&& value)
{
    const uint64_t length{ReadCompactSize(s)};
    const size_t before{s.size()};
    s >> value;
    if (before - s.size() != length) throw StreamError("Size of value was not the stated size");
}

/** A set of 32-byte leaf hashes: a count, then the hashes; a repeated hash is kept once. */
template <typename Stream>
std::set<uint256> ReadLeafHashSet(Stream& s)
{
    std::set<uint256> leaf_hashes;
    s >> leaf_hashes;
    return leaf_hashes;
}

/**
 * Reads a taproot key-path value: the leaf hashes, then a key origin filling the rest of the value.
 * context ("Input" or "Output") starts the length error's text.
 */
template <typename Stream>
std::pair<std::set<uint256>, KeyOrigin> ReadTaprootKeyPathValue(Stream& s, std::string_view context)
{
    const uint64_t length{ReadCompactSize(s)};
    const size_t before{s.size()};
    std::set<uint256> leaf_hashes{ReadLeafHashSet(s)};
    const uint64_t used{before - s.size()};
    if (used > length) throw StreamError(std::string{context} + " Taproot KEP32 keypath has an invalid length");
    return {std::move(leaf_hashes), DeserializeKeyOrigin(s, length - used)};
}

/** A key-path record of an input or output map (key: the type, then a public key). */
template <typename Stream>
void ReadPSBTKeypath(Stream& s, const std::vector<unsigned char>& key, std::map<CPubKey, KeyOrigin>& hd_keypaths)
{
    if (key.size() != CPubKey::COMPRESSED_SIZE + 1 && key.size() != CPubKey::SIZE + 1) {
        throw StreamError("Size of key was not the expected size for the type KEP32 keypath");
    }
    const CPubKey pubkey{std::span{key}.subspan(1)};
    if (!pubkey.IsFullyValid()) throw StreamError("Invalid pubkey");
    if (hd_keypaths.contains(pubkey)) throw StreamError("Duplicate Key, pubkey derivation path already provided");
    hd_keypaths.emplace(pubkey, ReadKeyOriginValue(s));
}

/** MuSig2 records name only compressed keys that are points on the curve. */
inline bool IsValidMuSig2Key(const CPubKey& key)
{
    return (key[0] == 0x02 || key[0] == 0x03) && key.IsFullyValid();
}

/** Reads one 33-byte key from a record's key data. */
template <typename KeyStream>
CPubKey ReadCompressedKeyBytes(KeyStream& skey)
{
    std::array<unsigned char, CPubKey::COMPRESSED_SIZE> bytes;
    skey.read(std::as_writable_bytes(std::span{bytes}));
    return CPubKey{bytes};
}

/**
 * A MuSig2 participant-keys record: the aggregate key from skey (the key data after the type), the
 * participants from the value. The first list read for an aggregate key stays. context ("Input" or
 * "Output") starts every error text.
 */
template <typename Stream, typename KeyStream>
void ReadMuSig2Participants(Stream& s, KeyStream& skey, std::map<CPubKey, std::vector<CPubKey>>& participants, std::string_view context)
{
    const CPubKey aggregate{ReadCompressedKeyBytes(skey)};
    if (!IsValidMuSig2Key(aggregate)) throw StreamError(std::string{context} + " musig2 aggregate pubkey is invalid");
    std::vector<unsigned char> value;
    s >> value;
    std::vector<CPubKey> keys;
    std::span<const unsigned char> rest{value};
    while (rest.size() >= CPubKey::COMPRESSED_SIZE) {
        const CPubKey participant{rest.first(CPubKey::COMPRESSED_SIZE)};
        if (!IsValidMuSig2Key(participant)) throw StreamError(std::string{context} + " musig2 participant pubkey is invalid");
        keys.push_back(participant);
        rest = rest.subspan(CPubKey::COMPRESSED_SIZE);
    }
    if (!rest.empty()) throw StreamError(std::string{context} + " musig2 participants pubkeys value size is not a multiple of 33");
    participants.emplace(aggregate, std::move(keys));
}

/** The key data of a MuSig2 nonce or partial signature: participant key, aggregate key, then an optional leaf hash. */
template <typename KeyStream>
MuSig2KeyIdentifier ReadMuSig2KeyIdentifier(KeyStream& skey)
{
    MuSig2KeyIdentifier id;
    id.participant = ReadCompressedKeyBytes(skey);
    id.aggregate = ReadCompressedKeyBytes(skey);
    if (!skey.empty()) skey >> id.leaf_hash;
    if (!IsValidMuSig2Key(id.aggregate)) throw StreamError("musig2 aggregate pubkey is invalid");
    if (!IsValidMuSig2Key(id.participant)) throw StreamError("musig2 participant pubkey is invalid");
    return id;
}

/**
 * A proprietary record: skey stands after the type; the identifier and subtype follow there. A
 * record whose key is already in the set fails.
 */
template <typename Stream, typename KeyStream>
void ReadPSBTProprietary(Stream& s, KeyStream& skey, const std::vector<unsigned char>& key, std::set<PSBTProprietary>& proprietary)
{
    PSBTProprietary entry;
    skey >> entry.identifier;
    entry.subtype = ReadCompactSize(skey);
    entry.key = key;
    if (proprietary.contains(entry)) throw StreamError("Duplicate Key, proprietary key already found");
    s >> entry.value;
    proprietary.insert(std::move(entry));
}

/** A record of a type the map does not interpret, kept under its whole key. */
template <typename Stream>
void ReadPSBTUnknown(Stream& s, const std::vector<unsigned char>& key, std::map<std::vector<unsigned char>, std::vector<unsigned char>>& unknown)
{
    if (unknown.contains(key)) throw StreamError("Duplicate Key, key for unknown value already provided");
    s >> unknown[key];
}

#endif // ZELTAR_PSBT_FRAMING_H
