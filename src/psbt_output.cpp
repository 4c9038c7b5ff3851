/*
 * Turns one output map of a PSBT into a PSBTOutput and back. Reading takes key and value records
 * until the empty key that ends the map, picks the field by the type at the front of the key, and
 * throws StreamError on a bad record, leaving the fields read so far filled in. Writing emits the
 * fields that are present in a fixed order and closes with the same empty key. A tree value is
 * replayed leaf by leaf through a TaprootBuilder, so reading yields a complete tree or fails.
 */
#include <psbt.h>

#include <script/interpreter.h>
#include <script/taproot_builder.h>

#include <span>

namespace {

// Record types of an output map; 0x03 and 0x04 are not interpreted.
constexpr uint8_t OUT_REDEEMSCRIPT{0x00};
constexpr uint8_t OUT_WITNESSSCRIPT{0x01};
constexpr uint8_t OUT_BIP32_DERIVATION{0x02};
constexpr uint8_t OUT_TAP_INTERNAL_KEY{0x05};
constexpr uint8_t OUT_TAP_TREE{0x06};
constexpr uint8_t OUT_TAP_BIP32_DERIVATION{0x07};
constexpr uint8_t OUT_MUSIG2_PARTICIPANT_PUBKEYS{0x08};
// 252 is the largest number a compact size holds in a single byte, so each type listed here takes
// one byte of the key.
constexpr uint8_t OUT_PROPRIETARY{0xFC};

using TapTreeLeaves = std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>>;

/** The leaves of a tree value, which must form one complete tree. */
TapTreeLeaves ReadTapTreeValue(SpanReader& s)
{
    // The whole value is taken off the stream first and the leaves are parsed from that copy, so a
    // leaf with a bad script length cannot read on into the next record.
    std::vector<unsigned char> value;
    s >> value;
    if (value.empty()) throw StreamError("Output Taproot tree must not be empty");
    SpanReader leaves_reader{value};
    TaprootBuilder builder;
    TapTreeLeaves leaves;
    while (!leaves_reader.empty()) {
        const uint8_t depth{ser_readdata8(leaves_reader)};
        const uint8_t leaf_version{ser_readdata8(leaves_reader)};
        std::vector<unsigned char> script;
        leaves_reader >> script;
        // Both bytes are checked before the builder gets them. The mask is 0xFE, so leaf version
        // 0xC0 passes, while 0xC1 has its lowest bit left over and is refused.
        if (depth > TAPROOT_CONTROL_MAX_NODE_COUNT) throw StreamError("Output Taproot tree has as leaf greater than Taproot maximum depth");
        if ((leaf_version & ~TAPROOT_LEAF_MASK) != 0) throw StreamError("Output Taproot tree has a leaf with an invalid leaf version");
        builder.AddLeaf(depth, script, leaf_version, /*track=*/true);
        leaves.emplace_back(depth, leaf_version, std::move(script));
    }
    // Leaves come in depth-first order: depths 1, 2, 2 close the tree, whereas 1, 2 leaves a
    // branch without its sibling and is refused.
    if (!builder.IsComplete()) throw StreamError("Output Taproot tree is malformed");
    return leaves;
}

void WriteTapTreeValue(DataStream& s, const TapTreeLeaves& leaves)
{
    uint64_t size{0};
    // The length goes out before the leaves, so it must match byte for byte what the loop below
    // writes. A 34-byte script counts 2 + 1 + 34 = 37, a 300-byte one 2 + 3 + 300 = 305.
    for (const auto& [depth, leaf_version, script] : leaves) size += 2 + GetCompactSizeLength(script.size()) + script.size();
    WriteCompactSize(s, size);
    for (const auto& [depth, leaf_version, script] : leaves) {
        ser_writedata8(s, depth);
        ser_writedata8(s, leaf_version);
        s << script;
    }
}

} // namespace

void PSBTOutput::Unserialize(SpanReader& s)
{
    // Whole keys of the records whose duplicates are found by their key bytes alone.
    std::set<std::vector<unsigned char>> seen_keys;
    auto first_sighting = [&](const std::vector<unsigned char>& key, const char* duplicate_text) {
        if (!seen_keys.insert(key).second) throw StreamError(duplicate_text);
    };
    auto require_type_only = [](const std::vector<unsigned char>& key, const char* text) {
        if (key.size() != 1) throw StreamError(text);
    };

    while (!s.empty()) {
        std::vector<unsigned char> key;
        s >> key;
        // A zero-length key is the separator. It has no type byte, so this test must come before
        // the type is read.
        if (key.empty()) return;

        SpanReader skey{key};
        const uint64_t type{ReadCompactSize(skey)};
        switch (type) {
        case OUT_REDEEMSCRIPT:
            first_sighting(key, "Duplicate Key, output redeemScript already provided");
            require_type_only(key, "Output redeemScript key is more than one byte type");
            s >> redeem_script;
            break;
        case OUT_WITNESSSCRIPT:
            first_sighting(key, "Duplicate Key, output witnessScript already provided");
            require_type_only(key, "Output witnessScript key is more than one byte type");
            s >> witness_script;
            break;
        case OUT_BIP32_DERIVATION:
            ReadPSBTKeypath(s, key, hd_keypaths);
            break;
        case OUT_TAP_INTERNAL_KEY: {
            first_sighting(key, "Duplicate Key, output Taproot internal key already provided");
            require_type_only(key, "Output Taproot internal key key is more than one byte type");
            uint256 key_bytes;
            ReadPSBTValue(s, key_bytes);
            // No curve check is made here: CopyToSignatureData tests the key before it builds a
            // tree on it.
            tap_internal_key = XOnlyPubKey{std::span{key_bytes.begin(), key_bytes.end()}};
            break;
        }
        case OUT_TAP_TREE:
            first_sighting(key, "Duplicate Key, output Taproot tree already provided");
            require_type_only(key, "Output Taproot tree key is more than one byte type");
            tap_tree = ReadTapTreeValue(s);
            break;
        case OUT_TAP_BIP32_DERIVATION: {
            first_sighting(key, "Duplicate Key, output Taproot KEP32 keypath already provided");
            // One type byte and a 32-byte x-only key; the subspan below relies on this length.
            if (key.size() != 33) throw StreamError("Output Taproot KEP32 keypath key is not at 33 bytes");
            const XOnlyPubKey xonly{std::span{key}.subspan(1)};
            auto leaf_hashes_and_origin{ReadTaprootKeyPathValue(s, "Output")};
            tap_key_paths.emplace(xonly, std::move(leaf_hashes_and_origin));
            break;
        }
        case OUT_MUSIG2_PARTICIPANT_PUBKEYS:
            first_sighting(key, "Duplicate Key, output participant pubkeys for an aggregate key already provided");
            if (key.size() != 1 + CPubKey::COMPRESSED_SIZE) throw StreamError("Output musig2 participants pubkeys aggregate key is not 34 bytes");
            // skey already stands past the type, so exactly the 33 bytes of the aggregate key are
            // left in it.
            ReadMuSig2Participants(s, skey, musig2_participants, "Output");
            break;
        case OUT_PROPRIETARY:
            ReadPSBTProprietary(s, skey, key, proprietary);
            break;
        default:
            ReadPSBTUnknown(s, key, unknown);
            break;
        }
    }
    // Reached when the stream runs dry before a separator, also when it was empty from the start.
    throw StreamError("Separator is missing at the end of an output map");
}

void PSBTOutput::Serialize(DataStream& s) const
{
    if (!redeem_script.empty()) {
        WriteCompactSizeAsValue(s, OUT_REDEEMSCRIPT);
        s << redeem_script;
    }
    if (!witness_script.empty()) {
        WriteCompactSizeAsValue(s, OUT_WITNESSSCRIPT);
        s << witness_script;
    }
    WriteHDKeyPathRecords(s, OUT_BIP32_DERIVATION, hd_keypaths);
    WritePSBTProprietaryRecords(s, proprietary);
    if (!tap_internal_key.IsNull()) {
        WriteCompactSizeAsValue(s, OUT_TAP_INTERNAL_KEY);
        WriteCompactSize(s, XOnlyPubKey::size());
        s.write(std::as_bytes(std::span{tap_internal_key.begin(), tap_internal_key.end()}));
    }
    // An empty tree has to be left out, since ReadTapTreeValue refuses an empty value.
    if (!tap_tree.empty()) {
        WriteCompactSizeAsValue(s, OUT_TAP_TREE);
        WriteTapTreeValue(s, tap_tree);
    }
    for (const auto& [xonly, leaf_hashes_and_origin] : tap_key_paths) {
        WritePSBTKey(s, OUT_TAP_BIP32_DERIVATION, xonly);
        WriteTaprootKeyPathValue(s, leaf_hashes_and_origin.first, leaf_hashes_and_origin.second);
    }
    for (const auto& [aggregate, participants] : musig2_participants) {
        WritePSBTKey(s, OUT_MUSIG2_PARTICIPANT_PUBKEYS, aggregate);
        WriteMuSig2ParticipantsValue(s, participants);
    }
    for (const auto& [key, value] : unknown) s << key << value;
    s << uint8_t{0x00};
}
