/*
 * Checks the byte form of one PSBT input map in both directions: hex goes through Read or
 * ReadFailure into a PSBTInput, and Write turns a PSBTInput back into hex. Expected bytes are laid
 * out by hand with Rec, so the serializer is not measured only against its own reader. The reading
 * tests pin the texts of refused maps and the values stored from accepted ones; the larger writing
 * tests build on FullInput, which pairs a filled record with its expected bytes. The tests share
 * constants but no changing state. Some constants are built from earlier ones at program start, so
 * their order of declaration matters.
 */
#include <psbt_input.h>

#include <primitives/transaction.h>
#include <pubkey.h>
#include <serialize.h>
#include <streams.h>
#include <tx_ser_params.h>
#include <uint256.h>

#include <test/util/hexbytes.h>
#include <test/util/psbt_records.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Multiples of the secp256k1 generator (SEC 2): G, 2G, 3G compressed and G uncompressed.
const std::string K1_HEX{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
const std::string K2_HEX{"02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"};
const std::string K3_HEX{"02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"};
const std::string KU_HEX{"0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                     "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"};
/** x = 5 has no point on the curve. */
const std::string OFF_CURVE{"02" + std::string(62, '0') + "05"};

/** r = 1, s = 1, SIGHASH_ALL: the smallest strict DER signature. */
const std::string SIG{"300602010102010101"};
/** s = n - 1 (high), SIGHASH_ALL|ANYONECANPAY. */
const std::string HIGH_S_SIG{"3026020101022100fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140" "81"};

// K1_HEX without its two-digit parity prefix, which leaves the 32-byte x-only form of G in 64
// digits.
const std::string XA{K1_HEX.substr(2)};
// 64 digits make 32 bytes of 0x11, the size of a leaf hash. LA sorts before LB, and the expected
// record order in FullInput relies on that. It must stay above PREV_TX, which takes it in during
// initialization as the hash of the spent transaction.
const std::string LA(64, '1');
const std::string LB(64, '2');

// The count is in bytes as long as byte_hex has two digits: Repeat("5a", 64) gives 128 digits, the
// text of a 64-byte signature. A count of 0 gives an empty string.
std::string Repeat(std::string_view byte_hex, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += byte_hex;
    return out;
}

/** A version 2 transaction of one input and one output, without witnesses. */
const std::string PREV_TX{"02000000" "01" + LA + "00000000" "00" "ffffffff" "01" "0100000000000000" "0151" "00000000"};
/** The same transaction with a witness stack of one item. */
const std::string PREV_TX_WITH_WITNESS{"02000000" "0001" "01" + LA + "00000000" "00" "ffffffff" "01" "0100000000000000" "0151" "0101aa" "00000000"};
/** Read with witnesses allowed, an empty input list and a zero flag make a transaction of nothing. */
const std::string EMPTY_TX{"02000000" "00" "00" "00000000"};

// For maps that must be accepted. The hex has to include the closing "00". An exception from the
// stream is not caught here and so fails the calling test, while leftover bytes are reported
// without stopping and the record is still returned.
PSBTInput Read(std::string_view hex)
{
    const std::vector<unsigned char> bytes{HexBytes(hex)};
    // The reader is a view over the bytes and does not own them, so they sit in a local that lives
    // as long as it does.
    SpanReader s{bytes};
    PSBTInput input;
    s >> input;
    EXPECT_TRUE(s.empty()) << "the map ends at its separator";
    return input;
}

// Counterpart of Read for maps that must be refused; the text is handed back so that a test can
// compare it word for word. Leftover bytes are not looked at, since a refusal can come in the
// middle of a record, and the half-filled input is dropped.
std::string ReadFailure(std::string_view hex)
{
    const std::vector<unsigned char> bytes{HexBytes(hex)};
    SpanReader s{bytes};
    PSBTInput input;
    return ThrownText([&] { s >> input; });
}

// Returns everything the serializer emits, separator included, so the expected strings in the
// writing tests end in "00".
std::string Write(const PSBTInput& input)
{
    DataStream s;
    s << input;
    return ToHexText(s);
}

// Witnesses have to be allowed for PREV_TX_WITH_WITNESS: after its version come "00" and "01",
// which are then taken as marker and flag. Read without them, the "00" would be an input count of
// zero.
CTransactionRef Tx(std::string_view hex)
{
    const std::vector<unsigned char> bytes{HexBytes(hex)};
    SpanReader s{bytes};
    CTransactionRef tx;
    s >> TX_SER_WITH_WITNESS(tx);
    return tx;
}

// Takes both forms: K1_HEX gives a 33-byte key and KU_HEX a 65-byte one. Building a key does not
// check that its point is on the curve.
CPubKey Key(std::string_view hex) { return CPubKey{HexBytes(hex)}; }
XOnlyPubKey XOnly(std::string_view hex) { return XOnlyPubKey{HexBytes(hex)}; }
// The bytes go in as written, without the reversal used when a transaction hash is displayed. This
// needs exactly 64 digits, and U160 needs 40, as Repeat("11", 20) gives.
uint256 U256(std::string_view hex) { return uint256{HexBytes(hex)}; }
uint160 U160(std::string_view hex) { return uint160{HexBytes(hex)}; }
std::vector<unsigned char> BytesOfHex(std::string_view hex) { return HexBytes(hex); }
// The bytes become the script as they stand. Streaming a vector into a CScript would add a push
// opcode instead, so Script("5152") is two opcodes and not a push of two bytes.
CScript Script(std::string_view hex)
{
    const std::vector<unsigned char> bytes{HexBytes(hex)};
    return CScript(bytes.data(), bytes.data() + bytes.size());
}

// Goes field by field so that a failure names the field that differs. An ASSERT that fails here
// leaves this helper but not the calling test. A field added to PSBTInput has to be added here
// too, or the round-trip test will not notice its loss.
void ExpectSameRecord(const PSBTInput& got, const PSBTInput& want)
{
    // Presence must agree before the pointers are followed. The transactions are then compared by
    // hash, because the two sides hold separate objects; that hash does not cover witness data.
    ASSERT_EQ(bool(got.non_witness_utxo), bool(want.non_witness_utxo));
    if (want.non_witness_utxo) {
        EXPECT_EQ(got.non_witness_utxo->GetHash(), want.non_witness_utxo->GetHash());
    }
    EXPECT_EQ(got.witness_utxo, want.witness_utxo);
    EXPECT_EQ(got.redeem_script, want.redeem_script);
    EXPECT_EQ(got.witness_script, want.witness_script);
    EXPECT_EQ(got.final_script_sig, want.final_script_sig);
    EXPECT_EQ(got.final_script_witness.stack, want.final_script_witness.stack);
    EXPECT_EQ(got.hd_keypaths, want.hd_keypaths);
    EXPECT_EQ(got.partial_sigs, want.partial_sigs);
    EXPECT_EQ(got.ripemd160_preimages, want.ripemd160_preimages);
    EXPECT_EQ(got.sha256_preimages, want.sha256_preimages);
    EXPECT_EQ(got.hash160_preimages, want.hash160_preimages);
    EXPECT_EQ(got.hash256_preimages, want.hash256_preimages);
    EXPECT_EQ(got.tap_key_sig, want.tap_key_sig);
    EXPECT_EQ(got.tap_script_sigs, want.tap_script_sigs);
    EXPECT_EQ(got.tap_scripts, want.tap_scripts);
    EXPECT_EQ(got.tap_key_paths, want.tap_key_paths);
    EXPECT_EQ(got.tap_internal_key, want.tap_internal_key);
    EXPECT_EQ(got.tap_merkle_root, want.tap_merkle_root);
    EXPECT_EQ(got.musig2_participants, want.musig2_participants);
    EXPECT_EQ(got.musig2_pubnonces, want.musig2_pubnonces);
    EXPECT_EQ(got.musig2_partial_sigs, want.musig2_partial_sigs);
    EXPECT_EQ(got.unknown, want.unknown);
    // The loop below steps two iterators but tests only the end of got, so unequal sizes would run
    // the other one past its end.
    ASSERT_EQ(got.proprietary.size(), want.proprietary.size());
    for (auto g = got.proprietary.begin(), w = want.proprietary.begin(); g != got.proprietary.end(); ++g, ++w) {
        EXPECT_EQ(g->key, w->key);
        EXPECT_EQ(g->identifier, w->identifier);
        EXPECT_EQ(g->subtype, w->subtype);
        EXPECT_EQ(g->value, w->value);
    }
    EXPECT_EQ(got.sighash_type, want.sighash_type);
}

/**
 * One input with every kind of record, and its records in the writer's order. Several maps hold
 * two entries whose order a wrong comparison would swap.
 */
struct FullInput {
    PSBTInput record;
    // Hex text in output order. The test of finalised inputs picks entries by position: the first
    // two are the UTXOs and the last four are the proprietary and unknown records, so a change at
    // either end of the list must be carried over there.
    std::vector<std::string> records;

    // Where a map or set gets two entries, they go in against the expected output order, so the
    // order in the bytes can come only from the container's comparison and not from insertion. The
    // final scriptSig and final witness stay empty, because setting either one makes the writer
    // drop the signing records listed here.
    FullInput()
    {
        PSBTInput& r{record};
        r.non_witness_utxo = Tx(PREV_TX);
        // Written as an 8-byte little-endian amount and a script with its length: 5 becomes
        // "0500000000000000" and the one-byte script becomes "0151".
        r.witness_utxo = CTxOut{5, Script("51")};
        r.partial_sigs.emplace(Key(K1_HEX).GetID(), std::make_pair(Key(K1_HEX), BytesOfHex(SIG)));
        r.partial_sigs.emplace(Key(K2_HEX).GetID(), std::make_pair(Key(K2_HEX), BytesOfHex(HIGH_S_SIG)));
        // Takes four little-endian bytes in its record, so 0x83 becomes "83000000".
        r.sighash_type = 0x83;
        r.redeem_script = Script("5152");
        r.witness_script = Script("5253");
        // The fingerprint is written byte by byte as given, but each path step is a little-endian
        // 32-bit number: 0x8000002C, which is step 44 with the hardened bit, becomes "2c000080".
        // K1 has an empty path, so its value is the 4 fingerprint bytes alone. K1 is also written
        // first, as its leading byte 02 is below the 04 of KU.
        r.hd_keypaths.emplace(Key(KU_HEX), KeyOrigin{{0xaa, 0xbb, 0xcc, 0xdd}, {0x8000002C}});
        r.hd_keypaths.emplace(Key(K1_HEX), KeyOrigin{{0x11, 0x22, 0x33, 0x44}, {}});
        r.ripemd160_preimages.emplace(U160(Repeat("11", 20)), BytesOfHex("aa"));
        r.ripemd160_preimages.emplace(U160(Repeat("01", 20)), BytesOfHex("bb"));
        r.sha256_preimages.emplace(U256(Repeat("44", 32)), BytesOfHex("cc"));
        r.hash160_preimages.emplace(U160(Repeat("22", 20)), BytesOfHex("dd"));
        r.hash256_preimages.emplace(U256(Repeat("33", 32)), BytesOfHex("ee"));
        r.tap_key_sig = BytesOfHex(Repeat("5a", 64));
        r.tap_script_sigs.emplace(std::make_pair(XOnly(XA), U256(LB)), BytesOfHex(Repeat("6b", 64)));
        // One signature of 65 bytes and one of 64, the two lengths the reader accepts.
        r.tap_script_sigs.emplace(std::make_pair(XOnly(XA), U256(LA)), BytesOfHex(Repeat("6a", 65)));
        // Memory and wire are turned round here. In memory the script and its leaf version are the
        // key to a set of control blocks; in the record the control block is in the key, and the
        // value is the script followed by the version, so {51, 0xc0} becomes "51c0".
        r.tap_scripts[{BytesOfHex("51"), 0xc0}].insert(BytesOfHex("c0" + Repeat("22", 64)));
        r.tap_scripts[{BytesOfHex("51"), 0xc0}].insert(BytesOfHex("c1" + Repeat("11", 32)));
        // An empty script leaves only the version byte, "c2", as the value. It sorts before the
        // script 51, so its record comes first among those of type 15.
        r.tap_scripts[{BytesOfHex(""), 0xc2}].insert(BytesOfHex("c0" + Repeat("33", 32)));
        // The value starts with the number of leaf hashes, "02", then the hashes in set order,
        // then fingerprint and path. The path step 1 is written as "01000000".
        r.tap_key_paths.emplace(XOnly(XA), std::make_pair(std::set<uint256>{U256(LB), U256(LA)}, KeyOrigin{{0xaa, 0xbb, 0xcc, 0xdd}, {1}}));
        r.tap_internal_key = XOnly(XA);
        r.tap_merkle_root = U256(LA);
        // A vector, so the participants keep the order given. K2 before K1 is not their sorted
        // order, which would expose a writer that sorts them.
        r.musig2_participants.emplace(Key(K3_HEX), std::vector<CPubKey>{Key(K2_HEX), Key(K1_HEX)});
        // The map is keyed by aggregate key and leaf hash, then by participant, while the record
        // key puts the participant first. A zero leaf hash stands for the key path and is left off
        // the record key: 1 + 33 + 33 = 67 bytes without it, 99 with it.
        r.musig2_pubnonces[{Key(K3_HEX), U256(LA)}].emplace(Key(K2_HEX), BytesOfHex(Repeat("02", 66)));
        r.musig2_pubnonces[{Key(K3_HEX), uint256{}}].emplace(Key(K1_HEX), BytesOfHex(Repeat("01", 66)));
        r.musig2_partial_sigs[{Key(K3_HEX), uint256{}}].emplace(Key(K2_HEX), U256(Repeat("0c", 32)));
        // Unknown keys are held whole, type byte included. They sort byte by byte, so the longer
        // 0901 comes before 0e.
        r.unknown.emplace(BytesOfHex("0e"), BytesOfHex("aa"));
        r.unknown.emplace(BytesOfHex("0901"), BytesOfHex("bb"));
        // The key member holds the complete record key: type fc, identifier length 02, identifier
        // 6162, subtype 00 and the trailing data ff. The entry below has no trailing data, so it
        // is a prefix of this one and sorts first.
        r.proprietary.insert(PSBTProprietary{0, BytesOfHex("6162"), BytesOfHex("fc02616200ff"), BytesOfHex("ee")});
        r.proprietary.insert(PSBTProprietary{0, BytesOfHex("6162"), BytesOfHex("fc02616200"), BytesOfHex("dd")});

        // Records of known types rise by type byte; the proprietary ones follow, and the unknown
        // ones come last even where their type byte is lower, as with 0901 after fc.
        records = {
            Rec("00", PREV_TX),
            Rec("01", "0500000000000000" "0151"),
            // Partial signatures go by key id: Hash160(2G) = 06af… comes before Hash160(G) = 751e….
            Rec("02" + K2_HEX, HIGH_S_SIG),
            Rec("02" + K1_HEX, SIG),
            Rec("03", "83000000"),
            Rec("04", "5152"),
            Rec("05", "5253"),
            Rec("06" + K1_HEX, "11223344"),
            Rec("06" + KU_HEX, "aabbccdd" "2c000080"),
            Rec("0a" + Repeat("01", 20), "bb"),
            Rec("0a" + Repeat("11", 20), "aa"),
            Rec("0b" + Repeat("44", 32), "cc"),
            Rec("0c" + Repeat("22", 20), "dd"),
            Rec("0d" + Repeat("33", 32), "ee"),
            Rec("13", Repeat("5a", 64)),
            Rec("14" + XA + LA, Repeat("6a", 65)),
            Rec("14" + XA + LB, Repeat("6b", 64)),
            Rec("15c0" + Repeat("33", 32), "c2"),
            // Shorter control block first, although its bytes sort after the longer one's.
            Rec("15c1" + Repeat("11", 32), "51c0"),
            Rec("15c0" + Repeat("22", 64), "51c0"),
            Rec("16" + XA, "02" + LA + LB + "aabbccdd" "01000000"),
            Rec("17", XA),
            Rec("18", LA),
            Rec("1a" + K3_HEX, K2_HEX + K1_HEX),
            Rec("1b" + K1_HEX + K3_HEX, Repeat("01", 66)),
            Rec("1b" + K2_HEX + K3_HEX + LA, Repeat("02", 66)),
            Rec("1c" + K2_HEX + K3_HEX, Repeat("0c", 32)),
            Rec("fc" "02" "6162" "00", "dd"),
            Rec("fc" "02" "6162" "00" "ff", "ee"),
            Rec("0901", "bb"),
            Rec("0e", "aa"),
        };
    }

    // The separator is added here and is not an entry of records, so that a test can reorder the
    // entries and still close the map itself.
    std::string Serialized() const
    {
        std::string out;
        for (const std::string& r : records) out += r;
        return out + "00";
    }
};

} // namespace

// The rows leave out the closing separator. A record that was accepted by mistake would therefore
// run into the end of the data and give the separator text, which does not match the text expected
// for its fault.
TEST(PsbtInputRead, RefusesEveryFaultWithItsText)
{
    struct Row {
        std::string map;
        const char* text;
    };
    // Both copies carry the same value, so these rows show that a repeated key is refused even
    // when the two records agree.
    auto twice = [](const std::string& key, const std::string& value) { return Rec(key, value) + Rec(key, value); };
    // Some rows hold two faults and so pin which check comes first. "0100" with the value "aa"
    // must complain about the key although the value is no output either, and "1b" with two keys
    // off the curve must name the aggregate key although the participant stands before it. For
    // control blocks the valid sizes are 33 + 32k bytes, so 34 and 64 are refused.
    const Row rows[]{
        // Records found twice by their key bytes.
        {twice("00", EMPTY_TX), "Duplicate Key, input non-witness utxo already provided"},
        {twice("01", "0500000000000000" "0151"), "Duplicate Key, input witness utxo already provided"},
        {twice("03", "01000000"), "Duplicate Key, input sighash type already provided"},
        {twice("04", "51"), "Duplicate Key, input redeemScript already provided"},
        {twice("05", "51"), "Duplicate Key, input witnessScript already provided"},
        {twice("07", "51"), "Duplicate Key, input final scriptSig already provided"},
        {twice("08", "0101aa"), "Duplicate Key, input final scriptWitness already provided"},
        {twice("13", Repeat("5a", 64)), "Duplicate Key, input Taproot key signature already provided"},
        {twice("14" + XA + LA, Repeat("5a", 64)), "Duplicate Key, input Taproot script signature already provided"},
        // The same control block proves a second script: still the same key.
        {Rec("15c0" + LA, "51c0") + Rec("15c0" + LA, "52c0"), "Duplicate Key, input Taproot leaf script already provided"},
        {twice("16" + XA, "00aabbccdd"), "Duplicate Key, input Taproot KEP32 keypath already provided"},
        {twice("17", XA), "Duplicate Key, input Taproot internal key already provided"},
        {twice("18", LA), "Duplicate Key, input Taproot merkle root already provided"},
        {twice("1a" + K3_HEX, K1_HEX), "Duplicate Key, input participant pubkeys for an aggregate key already provided"},
        {twice("1b" + K1_HEX + K3_HEX, Repeat("01", 66)), "Duplicate Key, input musig2 pubnonce already provided"},
        {twice("1c" + K1_HEX + K3_HEX, LA), "Duplicate Key, input musig2 partial sig already provided"},
        // Records found twice by the field they fill.
        {twice("02" + K1_HEX, SIG), "Duplicate Key, input partial signature for pubkey already provided"},
        {twice("06" + K1_HEX, "aabbccdd"), "Duplicate Key, pubkey derivation path already provided"},
        {twice("0a" + Repeat("11", 20), "aa"), "Duplicate Key, input ripemd160 preimage already provided"},
        {twice("0b" + LA, "aa"), "Duplicate Key, input sha256 preimage already provided"},
        {twice("0c" + Repeat("11", 20), "aa"), "Duplicate Key, input hash160 preimage already provided"},
        {twice("0d" + LA, "aa"), "Duplicate Key, input hash256 preimage already provided"},
        {twice("fc" "026162" "00", "aa"), "Duplicate Key, proprietary key already found"},
        {twice("0e", "aa"), "Duplicate Key, key for unknown value already provided"},
        // Key sizes.
        {Rec("0000", EMPTY_TX), "Non-witness utxo key is more than one byte type"},
        {Rec("0100", "aa"), "Witness utxo key is more than one byte type"},
        {Rec("02" + K1_HEX.substr(2), SIG), "Size of key was not the expected size for the type partial signature pubkey"},
        {Rec("0300", "01000000"), "Sighash type key is more than one byte type"},
        {Rec("0400", "51"), "Input redeemScript key is more than one byte type"},
        {Rec("0500", "51"), "Input witnessScript key is more than one byte type"},
        {Rec("06" + K1_HEX + "00", "aabbccdd"), "Size of key was not the expected size for the type KEP32 keypath"},
        {Rec("0700", "51"), "Final scriptSig key is more than one byte type"},
        {Rec("0800", "00"), "Final scriptWitness key is more than one byte type"},
        {Rec("0a" + LA, "aa"), "Size of key was not the expected size for the type ripemd160 preimage"},
        {Rec("0b" + Repeat("11", 20), "aa"), "Size of key was not the expected size for the type sha256 preimage"},
        {Rec("0c" + LA, "aa"), "Size of key was not the expected size for the type hash160 preimage"},
        {Rec("0d" + Repeat("11", 20), "aa"), "Size of key was not the expected size for the type hash256 preimage"},
        {Rec("1300", Repeat("5a", 64)), "Input Taproot key signature key is more than one byte type"},
        {Rec("14" + XA, Repeat("5a", 64)), "Input Taproot script signature key is not 65 bytes"},
        {Rec("15c0" + Repeat("11", 31), "51c0"), "Taproot leaf script key is not at least 34 bytes"},
        {Rec("15c0" + LA + "00", "51c0"), "Input Taproot leaf script key's control block size is not valid"},
        {Rec("15c0" + LA + Repeat("11", 31), "51c0"), "Input Taproot leaf script key's control block size is not valid"},
        {Rec("16" + XA + "00", "00aabbccdd"), "Input Taproot KEP32 keypath key is not at 33 bytes"},
        {Rec("1700", XA), "Input Taproot internal key key is more than one byte type"},
        {Rec("1800", LA), "Input Taproot merkle root key is more than one byte type"},
        {Rec("1a" + K3_HEX + "00", K1_HEX), "Input musig2 participants pubkeys aggregate key is not 34 bytes"},
        {Rec("1b" + K1_HEX + K3_HEX + "00", Repeat("01", 66)), "Input musig2 pubnonce key is not expected size of 67 or 99 bytes"},
        {Rec("1c" + K1_HEX + K3_HEX + "00", LA), "Input musig2 partial sig key is not expected size of 67 or 99 bytes"},
        // Keys that are not valid.
        {Rec("02" + OFF_CURVE, SIG), "Invalid pubkey"},
        {Rec("0204" + K1_HEX.substr(2), SIG), "Invalid pubkey"},
        {Rec("06" + OFF_CURVE, "aabbccdd"), "Invalid pubkey"},
        {Rec("1a" + OFF_CURVE, K1_HEX), "Input musig2 aggregate pubkey is invalid"},
        {Rec("1a04" + K3_HEX.substr(2), K1_HEX), "Input musig2 aggregate pubkey is invalid"},
        {Rec("1a" + K3_HEX, K1_HEX + OFF_CURVE), "Input musig2 participant pubkey is invalid"},
        {Rec("1b" + OFF_CURVE + OFF_CURVE, Repeat("01", 66)), "musig2 aggregate pubkey is invalid"},
        {Rec("1b" + OFF_CURVE + K3_HEX, Repeat("01", 66)), "musig2 participant pubkey is invalid"},
        {Rec("1c" + K1_HEX + OFF_CURVE + LA, LA), "musig2 aggregate pubkey is invalid"},
        // Values.
        {Rec("00", EMPTY_TX + "00"), "Size of value was not the stated size"},
        {Rec("01", "0500000000000000" "0151" "00"), "Size of value was not the stated size"},
        {Rec("02" + K1_HEX, ""), "Signature is not a valid encoding"},
        {Rec("02" + K1_HEX, "30060201010201" "01" "04"), "Signature is not a valid encoding"},
        {Rec("03", "0100000000"), "Size of value was not the stated size"},
        {Rec("06" + K1_HEX, "aabbcc"), "Invalid length for HD key path"},
        {Rec("08", "0101aa00"), "Size of value was not the stated size"},
        {Rec("13", Repeat("5a", 63)), "Input Taproot key path signature is shorter than 64 bytes"},
        {Rec("13", Repeat("5a", 66)), "Input Taproot key path signature is longer than 65 bytes"},
        {Rec("14" + XA + LA, Repeat("5a", 63)), "Input Taproot script path signature is shorter than 64 bytes"},
        {Rec("14" + XA + LA, Repeat("5a", 66)), "Input Taproot script path signature is longer than 65 bytes"},
        {Rec("15c0" + LA, ""), "Input Taproot leaf script must be at least 1 byte"},
        // A stated length of 32 but one leaf hash already takes 33.
        {CompactHex(33) + "16" + XA + "20" "01" + LA + "aabbccdd", "Input Taproot KEP32 keypath has an invalid length"},
        {Rec("16" + XA, "00"), "Invalid length for HD key path"},
        {Rec("16" + XA, "00" "aabbcc"), "Invalid length for HD key path"},
        {Rec("17", XA + "00"), "Size of value was not the stated size"},
        {Rec("18", LA + "00"), "Size of value was not the stated size"},
        {Rec("1a" + K3_HEX, K1_HEX + "00"), "Input musig2 participants pubkeys value size is not a multiple of 33"},
        {Rec("1b" + K1_HEX + K3_HEX, Repeat("01", 65)), "Input musig2 pubnonce value is not 66 bytes"},
        {Rec("1c" + K1_HEX + K3_HEX, LA + "00"), "Size of value was not the stated size"},
        // Framing.
        {"", "Separator is missing at the end of an input map"},
        {Rec("04", "51"), "Separator is missing at the end of an input map"},
        {Rec("fc" "05" "61", "aa"), "SpanReader::read(): end of data"},
        {Rec("fdfc00", "aa"), "non-canonical ReadCompactSize()"},
        {"05" "0401", "SpanReader::read(): end of data"},
    };
    // Each row is read into a new PSBTInput. The map's hex is attached to the failure, since the
    // same text appears in several rows.
    for (const Row& row : rows) EXPECT_EQ(ReadFailure(row.map), row.text) << row.map;
}

TEST(PsbtInputRead, ASeparatorAloneIsAnEmptyRecord)
{
    const PSBTInput input{Read("00")};
    ExpectSameRecord(input, PSBTInput{});
    // An absent witness UTXO has no flag of its own: the field is a plain CTxOut whose null state
    // means absent. The sighash type is an optional and is simply unset.
    EXPECT_TRUE(input.witness_utxo.IsNull());
    EXPECT_FALSE(input.sighash_type);
}

TEST(PsbtInputRead, KeepsWhatItStoresAsGiven)
{
    // A high S, a preimage that hashes to nothing in particular, and types without handling of their own.
    const PSBTInput input{Read(Rec("02" + KU_HEX, HIGH_S_SIG) + Rec("02" + K1_HEX, SIG) + Rec("0b" + LA, "aa") + Rec("09", "01") + Rec("0e" + LB, "02") + "00")};
    // The last two digits are the sighash byte, which is cut off because CheckLowS works on the
    // bare DER signature.
    ASSERT_FALSE(CPubKey::CheckLowS(BytesOfHex(HIGH_S_SIG.substr(0, HIGH_S_SIG.size() - 2)))) << "the fixture's S is high";
    // The map is keyed by the hash of the serialized key. G in 33 bytes and G in 65 bytes hash
    // differently, so the second signature does not count as a duplicate.
    EXPECT_EQ(input.partial_sigs.size(), 2u) << "two forms of one point are two keys";
    EXPECT_EQ(input.partial_sigs.at(Key(KU_HEX).GetID()), std::make_pair(Key(KU_HEX), BytesOfHex(HIGH_S_SIG)));
    EXPECT_EQ(input.sha256_preimages.at(U256(LA)), BytesOfHex("aa"));
    // The keys are kept with their type byte and any data after it: one byte for 09, and 33 bytes
    // for 0e followed by LB.
    EXPECT_EQ(input.unknown, (std::map<std::vector<unsigned char>, std::vector<unsigned char>>{{BytesOfHex("09"), BytesOfHex("01")}, {BytesOfHex("0e" + LB), BytesOfHex("02")}}));

    // Signatures of 64 and 65 bytes; a failed length check leaves the signature stored.
    EXPECT_EQ(Read(Rec("13", Repeat("5a", 65)) + "00").tap_key_sig.size(), 65u);
    EXPECT_EQ(Read(Rec("14" + XA + LA, Repeat("5a", 64)) + "00").tap_script_sigs.size(), 1u);
    const std::vector<unsigned char> long_sig{HexBytes(Rec("13", Repeat("5a", 66)) + "00")};
    // Reading is spelled out here because ReadFailure would throw away the partly filled record
    // that is inspected after the exception.
    SpanReader s{long_sig};
    PSBTInput partly;
    EXPECT_EQ(ThrownText([&] { s >> partly; }), "Input Taproot key path signature is longer than 65 bytes");
    EXPECT_EQ(partly.tap_key_sig.size(), 66u);

    // Any 32 bytes are an internal key.
    EXPECT_EQ(Read(Rec("17", Repeat("00", 31) + "05") + "00").tap_internal_key, XOnly(Repeat("00", 31) + "05"));
}

TEST(PsbtInputRead, CollectsLeafScriptsAndTheirControlBlocks)
{
    // Control blocks of 33, 65 and 97 bytes: one leading byte and a 32-byte key, then zero, one or
    // two 32-byte path elements.
    const std::string cb33{"c0" + LA};
    const std::string cb65{"c0" + LA + LB};
    const std::string cb97{"c1" + LA + LB + LA};
    const PSBTInput input{Read(Rec("15" + cb65, "51c0") + Rec("15" + cb33, "51c0") + Rec("15" + cb97, "c2") + "00")};
    // Three records give two entries, because the first two carry the same value "51c0" and their
    // control blocks gather under one script and version.
    ASSERT_EQ(input.tap_scripts.size(), 2u);
    const auto& blocks{input.tap_scripts.at({BytesOfHex("51"), 0xc0})};
    // The 65-byte block was read first, yet the 33-byte one leads: the set orders by length before
    // content. Copying into a vector makes the comparison check that order.
    EXPECT_EQ(std::vector(blocks.begin(), blocks.end()), (std::vector{BytesOfHex(cb33), BytesOfHex(cb65)}));
    EXPECT_EQ(input.tap_scripts.at({BytesOfHex(""), 0xc2}).size(), 1u) << "a one-byte value is an empty script";
}

TEST(PsbtInputRead, ReadsMuSig2Records)
{
    const PSBTInput input{Read(Rec("1b" + K1_HEX + K3_HEX, Repeat("01", 66))
                               // A zero leaf hash written long names the key path too; the first nonce stays.
                               + Rec("1b" + K1_HEX + K3_HEX + Repeat("00", 32), Repeat("09", 66))
                               + Rec("1b" + K2_HEX + K3_HEX + LA, Repeat("02", 66))
                               + Rec("1c" + K2_HEX + K3_HEX + LB, LA)
                               + Rec("1a" + K3_HEX, K1_HEX + K2_HEX) + Rec("1a" + K2_HEX, "") + "00")};
    // The second record has a 99-byte key and so passes the check for repeated key bytes, but it
    // lands on the same aggregate key, leaf hash and participant as the first. Comparing the whole
    // inner map shows that the 66 bytes of 01 were neither replaced nor joined by another entry.
    EXPECT_EQ(input.musig2_pubnonces.at({Key(K3_HEX), uint256{}}), (std::map<CPubKey, std::vector<unsigned char>>{{Key(K1_HEX), BytesOfHex(Repeat("01", 66))}}));
    EXPECT_EQ(input.musig2_pubnonces.at({Key(K3_HEX), U256(LA)}).at(Key(K2_HEX)), BytesOfHex(Repeat("02", 66)));
    EXPECT_EQ(input.musig2_partial_sigs.at({Key(K3_HEX), U256(LB)}).at(Key(K2_HEX)), U256(LA));
    EXPECT_EQ(input.musig2_participants.at(Key(K3_HEX)), (std::vector{Key(K1_HEX), Key(K2_HEX)}));
    // An empty value is a multiple of 33 and is accepted. The entry still exists, since at() would
    // throw for a missing key, but its list is empty.
    EXPECT_TRUE(input.musig2_participants.at(Key(K2_HEX)).empty());
}

// Keys already seen must be forgotten at the end of a map. If they carried over to the next one,
// its 04 record would be refused as a duplicate.
TEST(PsbtInputRead, EachMapHasItsOwnSetOfKeys)
{
    const std::string one_map{Rec("04", "51") + Rec("02" + K1_HEX, SIG) + "00"};
    const std::vector<unsigned char> bytes{HexBytes(one_map + one_map)};
    SpanReader s{bytes};
    PSBTInput first, second;
    // The first read has to stop right behind its separator, or the second would not start at a
    // record boundary.
    s >> first >> second;
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(second.redeem_script, Script("51"));
    EXPECT_EQ(second.partial_sigs.size(), 1u);
}

TEST(PsbtInputWrite, WritesAnEmptyRecordAsTheSeparator)
{
    EXPECT_EQ(Write(PSBTInput{}), "00");
}

TEST(PsbtInputWrite, WritesEveryRecordInItsPlaceAndReadsItBack)
{
    const FullInput full;
    // Guards the fixture: by key bytes K1 (0279…) comes before K2 (02c6…), but by key id it is the
    // other way round. Only because the two orders differ can the output show which one the writer
    // uses.
    ASSERT_LT(Key(K2_HEX).GetID(), Key(K1_HEX).GetID());
    const std::string canonical{full.Serialized()};
    EXPECT_EQ(Write(full.record), canonical);
    ExpectSameRecord(Read(canonical), full.record);

    // Read in the reverse order, the record still writes the same bytes.
    std::string reversed;
    // Only the records are turned round; the separator must still come last, as it ends the map.
    for (auto it = full.records.rbegin(); it != full.records.rend(); ++it) reversed += *it;
    EXPECT_EQ(Write(Read(reversed + "00")), canonical);
}

TEST(PsbtInputWrite, LeavesOutSigningDataOfAFinalisedInput)
{
    const FullInput full;
    // Records written whatever the input's state: the UTXOs first, proprietary and unknown last.
    const std::string head{full.records[0] + full.records[1]};
    // The last four entries are two proprietary and two unknown records, followed by the
    // separator.
    const std::string tail{full.records[full.records.size() - 4] + full.records[full.records.size() - 3] + full.records[full.records.size() - 2] +
                           full.records.back() + "00"};

    // The copy still holds its partial signatures, scripts and key paths in memory. It is the
    // writer that skips them once a final field is set.
    PSBTInput with_script_sig{full.record};
    with_script_sig.final_script_sig = Script("0051");
    EXPECT_EQ(Write(with_script_sig), head + Rec("07", "0051") + tail);

    PSBTInput with_witness{full.record};
    // The stack is written as its item count "02", then "01aa", then "00" for the empty item,
    // which must not be dropped.
    with_witness.final_script_witness.stack = {BytesOfHex("aa"), {}};
    EXPECT_EQ(Write(with_witness), head + Rec("08", "02" "01aa" "00") + tail);

    // With both final fields set, both are written. Neither one stands in for the other.
    PSBTInput both{with_script_sig};
    both.final_script_witness = with_witness.final_script_witness;
    const PSBTInput back{Read(Write(both))};
    EXPECT_EQ(back.final_script_sig, Script("0051"));
    EXPECT_EQ(back.final_script_witness.stack, with_witness.final_script_witness.stack);
    // Writing a finalised input loses data: what the writer skipped is gone after reading back,
    // while unknown records survive.
    EXPECT_TRUE(back.partial_sigs.empty());
    EXPECT_EQ(back.unknown, full.record.unknown);
}

TEST(PsbtInputWrite, WritesUtxosByTheirOwnRules)
{
    PSBTInput with_witness_tx;
    with_witness_tx.non_witness_utxo = Tx(PREV_TX_WITH_WITNESS);
    // Without a witness in the fixture, the comparison below could not show that the writer strips
    // it.
    ASSERT_TRUE(with_witness_tx.non_witness_utxo->HasWitness());
    EXPECT_EQ(Write(with_witness_tx), Rec("00", PREV_TX) + "00");
    const PSBTInput back{Read(Write(with_witness_tx))};
    EXPECT_FALSE(back.non_witness_utxo->HasWitness());
    // Stripping the witness does not change this hash, so the input still refers to the same
    // previous transaction.
    EXPECT_EQ(back.non_witness_utxo->GetHash(), with_witness_tx.non_witness_utxo->GetHash());

    PSBTInput zero_amount;
    // A zero amount with an empty script is a present output and must be written: eight zero bytes
    // and a script length of zero.
    zero_amount.witness_utxo = CTxOut{0, CScript{}};
    EXPECT_EQ(Write(zero_amount), Rec("01", "0000000000000000" "00") + "00");
    EXPECT_EQ(Read(Write(zero_amount)).witness_utxo, zero_amount.witness_utxo);

    PSBTInput absent;
    // An amount of -1 is the null state of CTxOut. It alone decides that the output is absent, so
    // the script 51 set here is not written either.
    absent.witness_utxo = CTxOut{-1, Script("51")};
    EXPECT_EQ(Write(absent), "00");
}

TEST(PsbtInputWrite, RefusesAKeyPathUnderAnInvalidKey)
{
    PSBTInput input;
    // A default CPubKey is invalid. The reader refuses such keys, so one can get into the map only
    // through code that fills it directly, and the writer has to stop it with an exception.
    input.hd_keypaths.emplace(CPubKey{}, KeyOrigin{});
    DataStream s;
    EXPECT_TRUE(FailsWithStreamError([&] { s << input; }, "Invalid CPubKey being serialized"));
}
