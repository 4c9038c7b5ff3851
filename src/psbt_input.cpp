/*
 * Reads and writes one input map of a PSBT, a run of key and value records closed by an empty key.
 * Unserialize switches on the type at the front of each key, checks the key's shape and looks for
 * duplicates, then moves the value into the field for that type. Serialize walks the same fields
 * in a fixed order and ends with the separator that Unserialize stops at. Once an input has a
 * final script, its signing data is no longer written, so a round trip drops it. Changing a
 * record's layout means changing both methods together.
 */
#include <psbt_input.h>

#include <script/signature_encoding.h>
#include <script/verify_flags.h>
#include <tx_ser_params.h>

#include <span>
#include <string>

namespace {

// Record types of an input map.
constexpr uint8_t IN_NON_WITNESS_UTXO{0x00};
constexpr uint8_t IN_WITNESS_UTXO{0x01};
constexpr uint8_t IN_PARTIAL_SIG{0x02};
constexpr uint8_t IN_SIGHASH{0x03};
constexpr uint8_t IN_REDEEMSCRIPT{0x04};
constexpr uint8_t IN_WITNESSSCRIPT{0x05};
constexpr uint8_t IN_BIP32_DERIVATION{0x06};
constexpr uint8_t IN_SCRIPTSIG{0x07};
constexpr uint8_t IN_SCRIPTWITNESS{0x08};
constexpr uint8_t IN_RIPEMD160{0x0A};
constexpr uint8_t IN_SHA256{0x0B};
constexpr uint8_t IN_HASH160{0x0C};
constexpr uint8_t IN_HASH256{0x0D};
constexpr uint8_t IN_TAP_KEY_SIG{0x13};
constexpr uint8_t IN_TAP_SCRIPT_SIG{0x14};
constexpr uint8_t IN_TAP_LEAF_SCRIPT{0x15};
constexpr uint8_t IN_TAP_BIP32_DERIVATION{0x16};
constexpr uint8_t IN_TAP_INTERNAL_KEY{0x17};
constexpr uint8_t IN_TAP_MERKLE_ROOT{0x18};
constexpr uint8_t IN_MUSIG2_PARTICIPANT_PUBKEYS{0x1A};
constexpr uint8_t IN_MUSIG2_PUB_NONCE{0x1B};
constexpr uint8_t IN_MUSIG2_PARTIAL_SIG{0x1C};
constexpr uint8_t IN_PROPRIETARY{0xFC};

// Key sizes include the type byte: 1 + 33 = 34 here, and 1 + 65 = 66 for an uncompressed public
// key.
constexpr size_t KEY_WITH_COMPRESSED_PUBKEY{1 + CPubKey::COMPRESSED_SIZE};
constexpr size_t KEY_WITH_FULL_PUBKEY{1 + CPubKey::SIZE};
// Type, participant key and aggregate key: 1 + 33 + 33 = 67 bytes. A record for a script leaf adds
// the 32-byte leaf hash, which makes 99.
constexpr size_t MUSIG2_KEY_PATH_KEY{1 + 2 * CPubKey::COMPRESSED_SIZE};
constexpr size_t MUSIG2_LEAF_KEY{MUSIG2_KEY_PATH_KEY + 32};
constexpr size_t MUSIG2_PUBNONCE_SIZE{66};

/** The key of a type-only record must be that one byte. */
void RequireTypeOnlyKey(const std::vector<unsigned char>& key, const char* text)
{
    // Without this, keys such as 03 and 03 00 would count as two different keys in the whole-key
    // duplicate check, and the second record would overwrite the field set by the first.
    if (key.size() != 1) throw StreamError(text);
}

/** A Schnorr signature, optionally with its hash-type byte. */
void RequireSchnorrSignatureSize(const std::vector<unsigned char>& sig, const char* too_short, const char* too_long)
{
    if (sig.size() < 64) throw StreamError(too_short);
    if (sig.size() > 65) throw StreamError(too_long);
}

/** A hash from a preimage record's key, after checking the key's length. */
template <typename Hash>
Hash HashFromPreimageKey(const std::vector<unsigned char>& key, const char* size_text)
{
    // A 20-byte hash needs a 21-byte key and a 32-byte hash a 33-byte key. Checking first means
    // the subspan after the type byte has exactly the size of the hash.
    if (key.size() != 1 + Hash::size()) throw StreamError(size_text);
    return Hash{std::span{key}.subspan(1)};
}

template <typename Hash>
void ReadPreimage(SpanReader& s, const std::vector<unsigned char>& key, std::map<Hash, std::vector<unsigned char>>& preimages,
                  const char* size_text, const char* duplicate_text)
{
    const Hash hash{HashFromPreimageKey<Hash>(key, size_text)};
    // The key is just the type and the hash, so the map itself reveals duplicates and seen_keys is
    // not needed. The entry is created before its value is read, so a failed read can leave an
    // empty preimage behind.
    if (preimages.contains(hash)) throw StreamError(duplicate_text);
    // Stored as given: nothing checks that the preimage hashes to the key.
    s >> preimages[hash];
}

template <typename Hash>
void WritePreimages(DataStream& s, uint8_t type, const std::map<Hash, std::vector<unsigned char>>& preimages)
{
    for (const auto& [hash, preimage] : preimages) {
        WritePSBTKey(s, type, hash);
        s << preimage;
    }
}

/** A fixed-size value as a byte string: its length, then its bytes. */
void WriteBytesValue(DataStream& s, std::span<const unsigned char> bytes)
{
    WriteCompactSize(s, bytes.size());
    s.write(std::as_bytes(bytes));
}

// The maps group by aggregate key and leaf first and by participant second, but the record key
// puts the participant first. ReadMuSig2KeyIdentifier reads in that same order, so the two must
// change together.
template <typename Value>
void WriteMuSig2Records(DataStream& s, uint8_t type, const std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, Value>>& records)
{
    for (const auto& [aggregate_and_leaf, by_participant] : records) {
        const auto& [aggregate, leaf_hash] = aggregate_and_leaf;
        for (const auto& [participant, value] : by_participant) {
            // A null leaf hash marks a key-path record and is left out of the key, giving 67 bytes
            // instead of 99. On reading, the shorter key leaves the leaf hash at its null default.
            if (leaf_hash.IsNull()) {
                WritePSBTKey(s, type, participant, aggregate);
            } else {
                WritePSBTKey(s, type, participant, aggregate, leaf_hash);
            }
            WriteBytesValue(s, std::span{value.data(), value.size()});
        }
    }
}

} // namespace

// Meant for a fresh record: fields are not cleared first, so an entry already present in
// partial_sigs or a preimage map would be reported as a duplicate. Fields are filled as records
// arrive and nothing is rolled back when a later record throws.
void PSBTInput::Unserialize(SpanReader& s)
{
    // Whole keys of the records whose duplicates are found by their key bytes alone.
    std::set<std::vector<unsigned char>> seen_keys;
    // Tests and records the key in one step. For type-only keys this allows one record per type;
    // for keys that carry data it allows one record per distinct key. It runs before the key's
    // size is checked, so a repeated key gets the duplicate text.
    auto first_sighting = [&](const std::vector<unsigned char>& key, const char* duplicate_text) {
        if (!seen_keys.insert(key).second) throw StreamError(duplicate_text);
    };

    while (!s.empty()) {
        std::vector<unsigned char> key;
        s >> key;
        // The separator is a single zero byte, which reads as a byte string of length 0. The
        // stream is left just after it, at the start of whatever follows this map.
        if (key.empty()) return;

        SpanReader skey{key};
        // Moves skey past the type, where the MuSig2 and proprietary readers expect it. The other
        // cases slice key from offset 1 instead, which fits because the types named here are at
        // most 0xFC (252), and a compact size below 253 takes one byte.
        const uint64_t type{ReadCompactSize(skey)};
        switch (type) {
        case IN_NON_WITNESS_UTXO:
            first_sighting(key, "Duplicate Key, input non-witness utxo already provided");
            RequireTypeOnlyKey(key, "Non-witness utxo key is more than one byte type");
            // Witness data is accepted here although Serialize leaves it out, so this record can
            // come back shorter after a round trip. ReadPSBTValue compares the bytes the
            // transaction used with the stated length.
            ReadPSBTValue(s, TX_SER_WITH_WITNESS(non_witness_utxo));
            break;
        case IN_WITNESS_UTXO:
            first_sighting(key, "Duplicate Key, input witness utxo already provided");
            RequireTypeOnlyKey(key, "Witness utxo key is more than one byte type");
            ReadPSBTValue(s, witness_utxo);
            break;
        case IN_PARTIAL_SIG: {
            if (key.size() != KEY_WITH_COMPRESSED_PUBKEY && key.size() != KEY_WITH_FULL_PUBKEY) {
                throw StreamError("Size of key was not the expected size for the type partial signature pubkey");
            }
            const CPubKey pubkey{std::span{key}.subspan(1)};
            if (!pubkey.IsFullyValid()) throw StreamError("Invalid pubkey");
            // Duplicates are judged by the id, a hash of the key's bytes. The compressed and
            // uncompressed forms of one point therefore have different ids and can both hold a
            // signature.
            const CKeyID id{pubkey.GetID()};
            if (partial_sigs.contains(id)) throw StreamError("Duplicate Key, input partial signature for pubkey already provided");
            std::vector<unsigned char> sig;
            s >> sig;
            // Strict DER and a known hash type; high S is left to the signer and the interpreter.
            if (sig.empty() || !CheckSignatureEncoding(sig, SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_DERSIG, nullptr)) {
                throw StreamError("Signature is not a valid encoding");
            }
            // Reached only after the encoding check, so a refused signature never leaves an entry
            // in the map.
            partial_sigs.emplace(id, std::make_pair(pubkey, std::move(sig)));
            break;
        }
        case IN_SIGHASH: {
            first_sighting(key, "Duplicate Key, input sighash type already provided");
            RequireTypeOnlyKey(key, "Sighash type key is more than one byte type");
            int32_t sighash;
            // The stated length must be 4, the size of the int32_t read here. The local is needed
            // because sighash_type is an optional, set only once the value has been read in full.
            ReadPSBTValue(s, sighash);
            sighash_type = sighash;
            break;
        }
        case IN_REDEEMSCRIPT:
            first_sighting(key, "Duplicate Key, input redeemScript already provided");
            RequireTypeOnlyKey(key, "Input redeemScript key is more than one byte type");
            // A script is stored as a length-prefixed byte string, so its own prefix already is
            // the value's length. ReadPSBTValue is for types that do not begin with their total
            // size.
            s >> redeem_script;
            break;
        case IN_WITNESSSCRIPT:
            first_sighting(key, "Duplicate Key, input witnessScript already provided");
            RequireTypeOnlyKey(key, "Input witnessScript key is more than one byte type");
            s >> witness_script;
            break;
        case IN_BIP32_DERIVATION:
            // No first_sighting call: the helper checks the key's size and validity, then finds
            // duplicates in hd_keypaths itself.
            ReadPSBTKeypath(s, key, hd_keypaths);
            break;
        case IN_SCRIPTSIG:
            first_sighting(key, "Duplicate Key, input final scriptSig already provided");
            RequireTypeOnlyKey(key, "Final scriptSig key is more than one byte type");
            s >> final_script_sig;
            break;
        case IN_SCRIPTWITNESS:
            first_sighting(key, "Duplicate Key, input final scriptWitness already provided");
            RequireTypeOnlyKey(key, "Final scriptWitness key is more than one byte type");
            final_script_witness.stack.clear();
            // Two sizes come in a row: the length of the whole value, then the stack's own item
            // count. A stack with one 2-byte item has the length 4: one byte for the count, one
            // for the item's length and two of data.
            ReadPSBTValue(s, final_script_witness.stack);
            break;
        case IN_RIPEMD160:
            ReadPreimage(s, key, ripemd160_preimages, "Size of key was not the expected size for the type ripemd160 preimage",
                         "Duplicate Key, input ripemd160 preimage already provided");
            break;
        case IN_SHA256:
            ReadPreimage(s, key, sha256_preimages, "Size of key was not the expected size for the type sha256 preimage",
                         "Duplicate Key, input sha256 preimage already provided");
            break;
        case IN_HASH160:
            ReadPreimage(s, key, hash160_preimages, "Size of key was not the expected size for the type hash160 preimage",
                         "Duplicate Key, input hash160 preimage already provided");
            break;
        case IN_HASH256:
            ReadPreimage(s, key, hash256_preimages, "Size of key was not the expected size for the type hash256 preimage",
                         "Duplicate Key, input hash256 preimage already provided");
            break;
        case IN_TAP_KEY_SIG:
            first_sighting(key, "Duplicate Key, input Taproot key signature already provided");
            RequireTypeOnlyKey(key, "Input Taproot key signature key is more than one byte type");
            // Stored before its length is judged: a failed read leaves it filled.
            s >> tap_key_sig;
            RequireSchnorrSignatureSize(tap_key_sig, "Input Taproot key path signature is shorter than 64 bytes",
                                        "Input Taproot key path signature is longer than 65 bytes");
            break;
        case IN_TAP_SCRIPT_SIG: {
            first_sighting(key, "Duplicate Key, input Taproot script signature already provided");
            // 1 type byte, 32 of x-only key and 32 of leaf hash make 65, so the key starts at
            // offset 1 and the hash at offset 33.
            if (key.size() != 65) throw StreamError("Input Taproot script signature key is not 65 bytes");
            const XOnlyPubKey xonly{std::span{key}.subspan(1, 32)};
            const uint256 leaf_hash{std::span{key}.subspan(33, 32)};
            std::vector<unsigned char> sig;
            s >> sig;
            RequireSchnorrSignatureSize(sig, "Input Taproot script path signature is shorter than 64 bytes",
                                        "Input Taproot script path signature is longer than 65 bytes");
            tap_script_sigs.emplace(std::make_pair(xonly, leaf_hash), std::move(sig));
            break;
        }
        case IN_TAP_LEAF_SCRIPT: {
            first_sighting(key, "Duplicate Key, input Taproot leaf script already provided");
            if (key.size() < 34) throw StreamError("Taproot leaf script key is not at least 34 bytes");
            // After the type comes the control block: one byte, a 32-byte internal key and 32
            // bytes per step of the merkle path. Taking off the type and that one byte must leave
            // a multiple of 32: a 66-byte key gives 64 and passes, a 50-byte key gives 48 and
            // fails.
            if ((key.size() - 2) % 32 != 0) throw StreamError("Input Taproot leaf script key's control block size is not valid");
            std::vector<unsigned char> script_and_version;
            s >> script_and_version;
            if (script_and_version.empty()) throw StreamError("Input Taproot leaf script must be at least 1 byte");
            // The leaf version is the last byte of the value and the script is all before it. The
            // value 51 c0 gives the script 51 and version 0xc0; a one-byte value gives an empty
            // script.
            const int leaf_version{script_and_version.back()};
            script_and_version.pop_back();
            // One script and version can be reached through several control blocks, so they gather
            // in a set under that leaf. The control block is the key without its type byte.
            tap_scripts[{std::move(script_and_version), leaf_version}].emplace(key.begin() + 1, key.end());
            break;
        }
        case IN_TAP_BIP32_DERIVATION: {
            first_sighting(key, "Duplicate Key, input Taproot KEP32 keypath already provided");
            if (key.size() != 33) throw StreamError("Input Taproot KEP32 keypath key is not at 33 bytes");
            const XOnlyPubKey xonly{std::span{key}.subspan(1)};
            // The origin has no length of its own; it takes what the leaf hashes leave. With one
            // hash and two path steps the value is 1 + 32 + 4 + 8 = 45 bytes; the hashes use 33,
            // so 12 remain for the fingerprint and the steps.
            auto leaf_hashes_and_origin{ReadTaprootKeyPathValue(s, "Input")};
            tap_key_paths.emplace(xonly, std::move(leaf_hashes_and_origin));
            break;
        }
        case IN_TAP_INTERNAL_KEY: {
            first_sighting(key, "Duplicate Key, input Taproot internal key already provided");
            RequireTypeOnlyKey(key, "Input Taproot internal key key is more than one byte type");
            // Any 32 bytes: whether they are a point is the signer's concern.
            uint256 key_bytes;
            ReadPSBTValue(s, key_bytes);
            tap_internal_key = XOnlyPubKey{std::span{key_bytes.begin(), key_bytes.end()}};
            break;
        }
        case IN_TAP_MERKLE_ROOT:
            first_sighting(key, "Duplicate Key, input Taproot merkle root already provided");
            RequireTypeOnlyKey(key, "Input Taproot merkle root key is more than one byte type");
            ReadPSBTValue(s, tap_merkle_root);
            break;
        case IN_MUSIG2_PARTICIPANT_PUBKEYS:
            first_sighting(key, "Duplicate Key, input participant pubkeys for an aggregate key already provided");
            if (key.size() != KEY_WITH_COMPRESSED_PUBKEY) throw StreamError("Input musig2 participants pubkeys aggregate key is not 34 bytes");
            // skey already stands past the type, and the size check above guarantees the 33 bytes
            // of the aggregate key that the helper takes from it.
            ReadMuSig2Participants(s, skey, musig2_participants, "Input");
            break;
        case IN_MUSIG2_PUB_NONCE: {
            first_sighting(key, "Duplicate Key, input musig2 pubnonce already provided");
            if (key.size() != MUSIG2_KEY_PATH_KEY && key.size() != MUSIG2_LEAF_KEY) {
                throw StreamError("Input musig2 pubnonce key is not expected size of 67 or 99 bytes");
            }
            // The size check must come first: after the two 33-byte keys it leaves either nothing
            // in skey or exactly the 32 bytes of a leaf hash, which is how the helper tells the
            // two forms apart.
            const MuSig2KeyIdentifier id{ReadMuSig2KeyIdentifier(skey)};
            std::vector<unsigned char> nonce;
            s >> nonce;
            if (nonce.size() != MUSIG2_PUBNONCE_SIZE) throw StreamError("Input musig2 pubnonce value is not 66 bytes");
            // The group for this aggregate key and leaf is created only here, after the nonce's
            // size has passed, so a refused nonce leaves no empty group.
            musig2_pubnonces[{id.aggregate, id.leaf_hash}].emplace(id.participant, std::move(nonce));
            break;
        }
        case IN_MUSIG2_PARTIAL_SIG: {
            first_sighting(key, "Duplicate Key, input musig2 partial sig already provided");
            if (key.size() != MUSIG2_KEY_PATH_KEY && key.size() != MUSIG2_LEAF_KEY) {
                throw StreamError("Input musig2 partial sig key is not expected size of 67 or 99 bytes");
            }
            const MuSig2KeyIdentifier id{ReadMuSig2KeyIdentifier(skey)};
            uint256 partial_sig;
            ReadPSBTValue(s, partial_sig);
            musig2_partial_sigs[{id.aggregate, id.leaf_hash}].emplace(id.participant, partial_sig);
            break;
        }
        case IN_PROPRIETARY:
            ReadPSBTProprietary(s, skey, key, proprietary);
            break;
        default:
            // Type and data are kept together as the map key, so Serialize can write the record
            // back unchanged without understanding it.
            ReadPSBTUnknown(s, key, unknown);
            break;
        }
    }
    // Reached only when the bytes run out before an empty key was read, which includes a stream
    // that was empty from the start.
    throw StreamError("Separator is missing at the end of an input map");
}

// The UTXO records, proprietary records and unknown records are written whether or not the input
// is final. Signing data goes out only while both final fields are empty. An invalid public key in
// hd_keypaths makes the key-path writer throw, with the records before it already in the stream.
void PSBTInput::Serialize(DataStream& s) const
{
    if (non_witness_utxo) {
        WriteCompactSizeAsValue(s, IN_NON_WITNESS_UTXO);
        // Signers need only the outputs and the txid, and the txid does not cover witnesses.
        const auto without_witness{TX_SER_NO_WITNESS(*non_witness_utxo)};
        // Size and bytes must come from the same wrapper: a size counted with witnesses would not
        // match what is written next, and Unserialize would refuse the record.
        WriteCompactSize(s, GetSerializeSize(without_witness));
        s << without_witness;
    }
    if (!witness_utxo.IsNull()) {
        WriteCompactSizeAsValue(s, IN_WITNESS_UTXO);
        WriteCompactSize(s, GetSerializeSize(witness_utxo));
        s << witness_utxo;
    }

    // A finalised input needs none of the data that led to its final scripts.
    if (final_script_sig.empty() && final_script_witness.IsNull()) {
        // The map's key id is not written; Unserialize works it out again from the public key.
        for (const auto& [id, key_and_sig] : partial_sigs) {
            WritePSBTKey(s, IN_PARTIAL_SIG, key_and_sig.first);
            s << key_and_sig.second;
        }
        // Presence decides, not the value: a stored 0 is still written.
        if (sighash_type) {
            WriteCompactSizeAsValue(s, IN_SIGHASH);
            WriteCompactSize(s, sizeof(int32_t));
            s << int32_t{*sighash_type};
        }
        // An empty script means absent here, so a record that was read with an empty redeem script
        // is not written back.
        if (!redeem_script.empty()) {
            WriteCompactSizeAsValue(s, IN_REDEEMSCRIPT);
            s << redeem_script;
        }
        if (!witness_script.empty()) {
            WriteCompactSizeAsValue(s, IN_WITNESSSCRIPT);
            s << witness_script;
        }
        WriteHDKeyPathRecords(s, IN_BIP32_DERIVATION, hd_keypaths);
        WritePreimages(s, IN_RIPEMD160, ripemd160_preimages);
        WritePreimages(s, IN_SHA256, sha256_preimages);
        WritePreimages(s, IN_HASH160, hash160_preimages);
        WritePreimages(s, IN_HASH256, hash256_preimages);
        if (!tap_key_sig.empty()) {
            WriteCompactSizeAsValue(s, IN_TAP_KEY_SIG);
            s << tap_key_sig;
        }
        for (const auto& [xonly_and_leaf, sig] : tap_script_sigs) {
            WritePSBTKey(s, IN_TAP_SCRIPT_SIG, xonly_and_leaf.first, xonly_and_leaf.second);
            s << sig;
        }
        for (const auto& [script_and_version, control_blocks] : tap_scripts) {
            const auto& [script, leaf_version] = script_and_version;
            for (const auto& control_block : control_blocks) {
                // Each control block needs a record of its own, since it is part of the key; the
                // script and version are repeated in every one.
                WritePSBTKey(s, IN_TAP_LEAF_SCRIPT, control_block);
                // The extra byte is the leaf version written after the script: a 34-byte script
                // gets the length 35. The value goes out in pieces, so its length has to be given
                // by hand.
                WriteCompactSize(s, script.size() + 1);
                s.write(std::as_bytes(std::span{script}));
                ser_writedata8(s, static_cast<uint8_t>(leaf_version));
            }
        }
        for (const auto& [xonly, leaf_hashes_and_origin] : tap_key_paths) {
            WritePSBTKey(s, IN_TAP_BIP32_DERIVATION, xonly);
            WriteTaprootKeyPathValue(s, leaf_hashes_and_origin.first, leaf_hashes_and_origin.second);
        }
        if (!tap_internal_key.IsNull()) {
            WriteCompactSizeAsValue(s, IN_TAP_INTERNAL_KEY);
            WriteBytesValue(s, std::span{tap_internal_key.begin(), tap_internal_key.end()});
        }
        if (!tap_merkle_root.IsNull()) {
            WriteCompactSizeAsValue(s, IN_TAP_MERKLE_ROOT);
            WriteBytesValue(s, std::span{tap_merkle_root.begin(), tap_merkle_root.end()});
        }
        for (const auto& [aggregate, participants] : musig2_participants) {
            WritePSBTKey(s, IN_MUSIG2_PARTICIPANT_PUBKEYS, aggregate);
            WriteMuSig2ParticipantsValue(s, participants);
        }
        WriteMuSig2Records(s, IN_MUSIG2_PUB_NONCE, musig2_pubnonces);
        WriteMuSig2Records(s, IN_MUSIG2_PARTIAL_SIG, musig2_partial_sigs);
    }

    // Both final fields may be written for one input, as when a witness program is nested in P2SH.
    if (!final_script_sig.empty()) {
        WriteCompactSizeAsValue(s, IN_SCRIPTSIG);
        s << final_script_sig;
    }
    if (!final_script_witness.IsNull()) {
        WriteCompactSizeAsValue(s, IN_SCRIPTWITNESS);
        WritePSBTValue(s, final_script_witness.stack);
    }
    WritePSBTProprietaryRecords(s, proprietary);
    // The stored key already includes its type, so it goes out as a plain byte string with no type
    // added.
    for (const auto& [key, value] : unknown) s << key << value;
    // A zero-length key, the separator. It must come last, because Unserialize returns as soon as
    // it meets one.
    s << uint8_t{0x00};
}

bool PSBTInput::IsNull() const
{
    // Only these fields count: an input that holds nothing but a final script, a sighash type or
    // taproot data is still null by this test.
    return !non_witness_utxo && witness_utxo.IsNull() && partial_sigs.empty() && unknown.empty() && hd_keypaths.empty() &&
           redeem_script.empty() && witness_script.empty();
}

// Tests presence only and verifies nothing. Either field is enough, because a legacy input has no
// witness and a native segwit input has an empty scriptSig.
bool PSBTInput::IsSigned() const { return !final_script_sig.empty() || !final_script_witness.stack.empty(); }
