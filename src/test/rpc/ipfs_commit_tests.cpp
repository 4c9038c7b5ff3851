// The "ipfs" group's commitment builders and pad blob commands, called through the real JSON-RPC
// server (over HTTP, or through the command table's dispatch for tables of cases) with the stores in
// the temporary data directory. Pending pins are replayed against the test IPFS daemon and a fake one.
#include <rpc/ipfs.h>

#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <ipfsapi.h>
#include <ipfscid.h>
#include <ipfscommit.h>
#include <ipfspadstore.h>
#include <ipfspintracker.h>
#include <otp.h>
#include <primitives/transaction.h>
#include <rpc/register.h>
#include <test/util/commitment_payloads.h>
#include <test/util/fake_kubo.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/rpc_server_fixture.h>
#include <test/util/test_ipfs_daemon.h>
#include <univalue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A version 0 CID decodes to 34 bytes, the two-byte prefix 0x12 0x20 and a 32-byte digest. That
// length is behind the payload sizes tested with it: 4+32+34 = 70 for zlt1, 4+32+8+34 = 78 for
// zlt2 and 4+1+8+34 = 47 for zlt3.
constexpr const char* kCidV0{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};
// The same CID as raw bytes in hex, written out so that the expected scripts do not depend on the
// decoder under test.
const std::string kCidV0Hex{"12209d6c2be50f706953479ab9df2ce3edca90b68053c00b3004b7f0accbe1e8eedf"};
constexpr int64_t kMockNow{1'700'000'000};

// The expected errors are in the form that Outcome() gives, the numeric code, a colon and the
// message, so one string comparison covers both parts.
const std::string kNoPadStore{"-32603: IPFS pad store not initialised"};
const std::string kExactlyOne{"-8: Exactly one of 'cid' or 'pad_id' must be supplied."};
const std::string kPadExists{"-8: A pad already exists for this txid in the local store."};
const std::string kNoSuchPad{"-5: No pad with this id in local store."};
const std::string kInvalidBlob{"-8: Invalid pad blob (bad magic, checksum, or pad-id mismatch)."};
const std::string kBlobOutOfRange{"-8: Invalid pad blob (field sizes or description out of range)."};

std::string Zlt2TooLarge(int bytes)
{
    // The builder gives this text for a CID passed in directly and for a ciphertext taken from a
    // held pad, so the byte count is the only part that varies.
    return "-8: CID too large for zlt2 coinbase commitment: " + std::to_string(bytes) +
           " bytes (max 36). CIDv1 typically needs 37+ bytes. Use buildipfspertxcommit (zlt3) for this CID, or use a CIDv0 (Qm…, 34 bytes).";
}

/** 64 hex digits "cc…cc" ending in the two of n; its internal form is n followed by 31 bytes 0xcc. */
std::string TxidText(unsigned char n)
{
    // The text form of a txid is byte-reversed against its internal form, so the digits of n come
    // last here but first in the script. TxidText(1) ends in "01", and TxidInternalHex(1) begins
    // with it.
    return std::string(62, 'c') + HexEncode(std::span{&n, 1});
}

// The optional can be dereferenced without a test because TxidText() yields exactly 64 hex digits
// for every n.
uint256 TxidOf(unsigned char n) { return *uint256::FromHex(TxidText(n)); }

std::string TxidInternalHex(unsigned char n) { return HexEncode(std::span{&n, 1}) + std::string(62, 'c'); }

/** A sha2-256 CIDv1 in byte form: dag-pb gives 36 bytes, dag-json (a two-byte codec) 37. */
Bytes CidV1(bool two_byte_codec, unsigned char fill)
{
    // Version, codec, hash code 0x12, digest length 0x20 and 32 fill bytes. The one-byte codec
    // gives 1+1+2+32 = 36 bytes, the largest CID zlt2 takes. The two bytes 0xa9 0x02 are the
    // varint of 0x0129 and give 37, one more than it takes.
    Bytes cid{0x01};
    if (two_byte_codec) {
        cid.insert(cid.end(), {0xa9, 0x02});
    } else {
        cid.push_back(0x70);
    }
    cid.insert(cid.end(), {0x12, 0x20});
    cid.resize(cid.size() + 32, fill);
    return cid;
}

std::string Params(std::initializer_list<std::string> json_values)
{
    // The values must already be JSON text, so strings go through Q() while numbers and null are
    // written bare. A comma is added once the text is longer than the opening bracket: two values
    // a and b give [a,b].
    std::string text{"["};
    for (const std::string& value : json_values) text += (text.size() > 1 ? "," : "") + value;
    return text + "]";
}

// Writing through UniValue also escapes control characters, which the blob text with line feeds
// between its byte pairs needs.
std::string Q(const std::string& text) { return UniValue{text}.Write(); }

std::string Outcome(const UniValue& reply)
{
    // An error becomes "code: message" and a success becomes the result's JSON text. A successful
    // call that answers an object therefore starts with "{", which the import tests use as their
    // test for acceptance.
    const UniValue& error{reply["error"]};
    if (!error.IsNull()) return error["code"].Write() + ": " + error["message"].GetStr();
    return reply["result"].Write();
}

Bytes Xor(const Bytes& a, const Bytes& b)
{
    // The result has the length of a, and b must be at least as long because no bound is checked.
    // As XOR is its own inverse, this one function both encrypts a CID and decrypts it.
    Bytes out(a.size());
    for (size_t i{0}; i < a.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

Bytes Sha256(std::span<const unsigned char> data)
{
    Bytes digest(CSHA256::OUTPUT_SIZE);
    CSHA256{}.Write(data.data(), data.size()).Finalize(digest.data());
    return digest;
}

otp::PadID PadIdOf(const Bytes& pad)
{
    // A pad's id is the first 8 bytes of the SHA-256 of the pad. It is computed here from the hash
    // itself so that ids made by the node are compared with an independent result.
    const Bytes digest{Sha256(pad)};
    otp::PadID id;
    std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

CTransaction CarryingScript(const std::string& script_hex)
{
    // The commitment parsers take a whole transaction, so the script is placed in an output of its
    // own.
    return CTransaction{commitment_test::TxWithOutputs(0, {commitment_test::ToScript(HexBytes(script_hex))})};
}

/** A pad record for txid n with a fresh pad that encrypts the CID. */
IPFSPadRecord PadFor(unsigned char n, const Bytes& cid, std::string description = "", int64_t timestamp = kMockNow)
{
    // The pad comes first because its length follows the CID and both the id and the ciphertext
    // are derived from it. The CID bytes are not validated, which lets tests make records of 33 or
    // 45 bytes that no real CID path would give.
    IPFSPadRecord record;
    record.pad = otp::GeneratePad(cid.size());
    record.pad_id = PadIdOf(record.pad);
    record.txid = TxidOf(n);
    record.encrypted_cid = Xor(cid, record.pad);
    record.description = std::move(description);
    record.timestamp = timestamp;
    return record;
}

Bytes CompactSize(uint64_t n)
{
    // Lengths use the shortest form that fits, little-endian after the marker byte: 34 is 22, 256
    // is fd 00 01, and 0x02000001 is fe 01 00 00 02. Only the low 32 bits are written in the last
    // form, which covers every length used here.
    if (n < 253) return {static_cast<unsigned char>(n)};
    if (n <= 0xffff) return {0xfd, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8)};
    Bytes out{0xfe};
    for (int i{0}; i < 4; ++i) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
    return out;
}

/** The blob's fields before the checksum, written out one by one. */
Bytes BlobBody(const IPFSPadRecord& record, std::string_view magic = "ZLTPAD1")
{
    // The order is magic (7 bytes), pad id (8), pad, txid (32), ciphertext, description and
    // timestamp (8), with a length before each of the three variable fields. With short fields
    // this is 58 bytes plus their contents. The import tests edit the result by offset, so a
    // change of order here moves those offsets too.
    Bytes body(magic.begin(), magic.end());
    const auto append{[&](std::span<const unsigned char> bytes) { body.insert(body.end(), bytes.begin(), bytes.end()); }};
    append(record.pad_id);
    append(CompactSize(record.pad.size()));
    append(record.pad);
    // The txid is written in its internal byte order, not in the order of its text form.
    append(std::span{record.txid.begin(), 32});
    append(CompactSize(record.encrypted_cid.size()));
    append(record.encrypted_cid);
    append(CompactSize(record.description.size()));
    append(Bytes(record.description.begin(), record.description.end()));
    // The cast to unsigned comes before the shift so that a negative timestamp is written as its
    // two's complement, low byte first: -5 becomes fb followed by seven ff bytes.
    for (int i{0}; i < 8; ++i) body.push_back(static_cast<unsigned char>(static_cast<uint64_t>(record.timestamp) >> (8 * i)));
    return body;
}

/** The body followed by SHA-256 of its SHA-256. */
Bytes Sealed(Bytes body)
{
    // Sealing is separate from building the body so that a test can alter a field and still give
    // the blob a valid checksum. The import then has to refuse it for the field and not for the
    // checksum.
    const Bytes checksum{Sha256(Sha256(body))};
    body.insert(body.end(), checksum.begin(), checksum.end());
    return body;
}

std::string BlobParam(const Bytes& blob) { return Params({Q(HexEncode(blob))}); }

// Each test opens the stores it needs, since the fixture starts with neither the pad store nor the
// pin tracker. Commands run through Wire() or through Call(), and Outcome() turns either reply
// into one comparable string. ParsesBack() closes the loop by reading a built script with the
// node's own parser and decrypting it with the pad that the store holds.
class IPFSCommitRPCTest : public RPCServerFixture
{
protected:
    IPFSCommitRPCTest() : RPCServerFixture{&RegisterIPFSRPCCommands, &IPFSRPCCommands} {}

    void TearDown() override
    {
        // The base is torn down while the two global stores still exist, and they are dropped
        // afterwards. Without the resets a store opened by one test would still be there in the
        // next, and the tests that expect no pad store would fail.
        RPCServerFixture::TearDown();
        g_ipfs_pad_store.reset();
        g_ipfs_pin_tracker.reset();
    }

    void OpenPadStore() { OpenIPFSPadStore(NetDir()); }
    void OpenTracker() { OpenIPFSPinTracker(NetDir(), DEFAULT_IPFS_PIN_TRACKER_MAX); }
    // The store is looked up on each call, so this follows a store that was reopened in another
    // directory. OpenPadStore() or an equivalent must have run, as the pointer is dereferenced
    // untested.
    CIPFSPadStore& Pads() { return *GetIPFSPadStore(); }
    // The raw bytes let a test show that a refused call left the file as it was. The path is fixed
    // to the network directory, even when another store has since been opened elsewhere.
    std::string PadFile() const { return ReadRaw(NetDir() / "ipfs_pads.dat"); }
    std::string Call(const std::string& method, const std::string& params) { return Outcome(Dispatch(method, params)); }

    /** Reads an answered script back with its method's parser: the txid committed (zlt3 commits none),
     *  the pad id and ciphertext answered, and the pad held under that id turning the ciphertext into the CID. */
    testing::AssertionResult ParsesBack(std::string_view method, const UniValue& answer, const std::optional<uint256>& txid, const Bytes& cid)
    {
        const CTransaction tx{CarryingScript(answer["script_hex"].GetStr())};
        std::string reason;
        // A zlt1 script holds the CID in the clear, so the parsed fields are the whole check and
        // no pad is looked up. A missing txid counts as a failure because this form must commit
        // one.
        if (method == "buildipfscommit") {
            const std::optional<Zlt1Commitment> parsed{ParseZlt1Commitment(tx, reason)};
            if (!parsed) return testing::AssertionFailure() << "zlt1 not parsed (" << reason << ")";
            if (!txid || parsed->anchor_txid != *txid) return testing::AssertionFailure() << "zlt1 anchor " << parsed->anchor_txid.ToString();
            if (parsed->cid.bytes != cid) return testing::AssertionFailure() << "zlt1 CID " << HexEncode(parsed->cid.bytes);
            return testing::AssertionSuccess();
        }
        otp::PadID pad_id;
        Bytes encrypted;
        // The two encrypted forms differ in what they commit beside the pad id and ciphertext, a
        // txid for zlt2 and flags for zlt3. Each branch tests its own part and fills the same two
        // variables for the shared checks below. Any method name not matched above is read as
        // zlt3.
        if (method == "buildipfscommitencrypted") {
            const std::optional<Zlt2Commitment> parsed{ParseZlt2Commitment(tx, reason)};
            if (!parsed) return testing::AssertionFailure() << "zlt2 not parsed (" << reason << ")";
            if (!txid || parsed->anchor_txid != *txid) return testing::AssertionFailure() << "zlt2 anchor " << parsed->anchor_txid.ToString();
            pad_id = parsed->pad_id;
            encrypted = parsed->encrypted_cid;
        } else {
            const std::optional<Zlt3Commitment> parsed{ParseZlt3Commitment(tx, reason)};
            if (!parsed) return testing::AssertionFailure() << "zlt3 not parsed (" << reason << ")";
            if (parsed->flags != IPFS_FLAG_ENCRYPTED) return testing::AssertionFailure() << "zlt3 flags " << int{parsed->flags};
            pad_id = parsed->pad_id;
            encrypted = parsed->encrypted_cid;
        }
        if (otp::PadIDToHex(pad_id) != answer["pad_id"].GetStr()) return testing::AssertionFailure() << "pad id " << otp::PadIDToHex(pad_id);
        if (HexEncode(encrypted) != answer["encrypted_cid"].GetStr()) return testing::AssertionFailure() << "ciphertext " << HexEncode(encrypted);
        const std::optional<IPFSPadRecord> held{Pads().GetByPadID(pad_id)};
        if (!held) return testing::AssertionFailure() << "no pad held for " << otp::PadIDToHex(pad_id);
        // Equal lengths are required before the XOR, which would otherwise read past the end of a
        // shorter pad.
        if (held->pad.size() != encrypted.size()) return testing::AssertionFailure() << "pad of " << held->pad.size() << " bytes";
        const Bytes decrypted{Xor(HexBytes(answer["encrypted_cid"].GetStr()), held->pad)};
        if (decrypted != cid) return testing::AssertionFailure() << "decrypts to " << HexEncode(decrypted);
        return testing::AssertionSuccess();
    }

    /** Two pending pins of the record's pad, from a zlt2 anchor (0x21) and a zlt3 transaction (0x22). */
    std::vector<CIPFSPendingPin> RegisterTwoPending(const IPFSPadRecord& record, const Bytes& second_cid)
    {
        // Both pins name the same pad but hold different ciphertexts, so one import has to release
        // both. The second CID may not be longer than the pad. The numbers 0 and 1 mark the zlt2
        // and zlt3 kinds. Calling this for two records is allowed, as pins with the same txid
        // under another pad are separate entries.
        std::vector<CIPFSPendingPin> pins(2);
        pins[0] = {record.pad_id, record.encrypted_cid, 0, TxidOf(0x21), 10, kMockNow};
        pins[1] = {record.pad_id, Xor(second_cid, record.pad), 1, TxidOf(0x22), 11, kMockNow};
        for (const CIPFSPendingPin& pin : pins) EXPECT_TRUE(GetIPFSPinTracker()->RegisterPending(pin));
        return pins;
    }
};

// First in the file: the endpoint cannot be emptied once a test in this process has set it.
TEST_F(IPFSCommitRPCTest, ImportWithoutAnEndpointKeepsThePendingPins)
{
    // The endpoint is global to the process and TearDown() does not clear it. Under a shuffled or
    // repeated run this test may come after one that set it, and is then skipped rather than
    // failed.
    if (GetIPFSApiEndpoint() != nullptr) GTEST_SKIP() << "an earlier test in this process set the IPFS endpoint";
    OpenPadStore();
    OpenTracker();
    const IPFSPadRecord record{PadFor(1, CidV1(false, 0x11))};
    const std::vector<CIPFSPendingPin> pins{RegisterTwoPending(record, CidV1(false, 0x12))};
    const UniValue answer{Ok("importipfspad", BlobParam(Sealed(BlobBody(record))), /*wire=*/true)};
    // With no daemon to ask, the import still stores the pad but takes nothing from the tracker,
    // so the pins remain there for a later replay.
    EXPECT_EQ(answer["drained"].Write(), "0");
    EXPECT_EQ(answer["pinned"].Write(), "0");
    EXPECT_EQ(GetIPFSPinTracker()->ListPending(), pins);
    EXPECT_EQ(Pads().Get(TxidOf(1)), record);
}

TEST_F(IPFSCommitRPCTest, PadStoreIsTestedBeforeAnyArgument)
{
    // Where a command has two parameter sets, the first is well formed and the second is not. The
    // same answer for both shows that the missing store is reported before the txid, CID, flags or
    // pad id is examined.
    const std::string txid{Q(TxidText(1))};
    const struct {
        std::string method;
        std::vector<std::string> params;
    } calls[]{
        {"buildipfscommitencrypted", {Params({txid, Q(kCidV0)}), Params({Q("xyz"), Q(kCidV0), Q("00")})}},
        {"buildipfspertxcommit", {Params({txid, Q(kCidV0)}), Params({Q("xyz"), Q(""), Q(""), "16"})}},
        {"exportipfspad", {Params({txid}), Params({Q("xyz")})}},
        {"importipfspad", {Params({Q("zz")})}},
    };
    for (const auto& call : calls) {
        for (const std::string& params : call.params) EXPECT_EQ(Outcome(Wire(call.method, params)), kNoPadStore) << call.method << params;
    }
}

TEST_F(IPFSCommitRPCTest, BuildipfscommitAnswersTheZlt1ScriptWithoutAPadStore)
{
    const UniValue answer{Ok("buildipfscommit", Params({Q(TxidText(1)), Q(kCidV0)}), /*wire=*/true)};
    EXPECT_EQ(answer.GetKeys(), (std::vector<std::string>{"script_hex", "payload_bytes"}));
    // 70 is 4 bytes of tag, 32 of txid and 34 of CID.
    EXPECT_EQ(answer["payload_bytes"].Write(), "70");
    // 6a is OP_RETURN, 46 is a direct push of 70 bytes and 7a6c7431 is "zlt1" in ASCII. The txid
    // follows in internal byte order.
    EXPECT_EQ(answer["script_hex"].GetStr(), "6a46" "7a6c7431" + TxidInternalHex(1) + kCidV0Hex);

    const Bytes v1{CidV1(false, 0x42)};
    const UniValue longer{Ok("buildipfscommit", Params({Q(TxidText(2)), Q(CidBytesToText(v1))}))};
    // A 36-byte CID gives 4+32+36 = 72 bytes, 0x48, which still fits a direct push since those
    // reach 75.
    EXPECT_EQ(longer["payload_bytes"].Write(), "72");
    EXPECT_EQ(longer["script_hex"].GetStr(), "6a48" "7a6c7431" + TxidInternalHex(2) + HexEncode(v1));

    EXPECT_TRUE(ParsesBack("buildipfscommit", answer, TxidOf(1), HexBytes(kCidV0Hex)));
    EXPECT_TRUE(ParsesBack("buildipfscommit", longer, TxidOf(2), v1));

    // Dropping one byte leaves 62 digits for the length error. The other text has the full 64
    // digits with a last one that is not hex, so it gets past the length test to the second
    // message.
    const std::string short_txid{TxidText(1).substr(2)};
    const std::string not_hex{std::string(63, 'c') + "x"};
    const struct {
        std::string params;
        std::string expected;
    } refusals[]{
        {Params({Q(TxidText(1)), Q(std::string{kCidV0}.substr(1))}), "-8: Invalid IPFS CID."},
        {Params({Q(TxidText(1)), Q("")}), "-8: Invalid IPFS CID."},
        {Params({Q(short_txid), Q(kCidV0)}), "-8: txid must be of length 64 (not 62, for '" + short_txid + "')"},
        {Params({Q(not_hex), Q(kCidV0)}), "-8: txid must be hexadecimal string (not '" + not_hex + "')"},
    };
    for (const auto& test : refusals) EXPECT_EQ(Call("buildipfscommit", test.params), test.expected) << test.params;

    // This command needs no pad, so it must neither create a store nor a file. The store is then
    // opened to show that a successful call leaves it empty as well.
    EXPECT_EQ(GetIPFSPadStore(), nullptr);
    EXPECT_FALSE(fs::exists(NetDir() / "ipfs_pads.dat"));
    OpenPadStore();
    EXPECT_TRUE(ParsesBack("buildipfscommit", Ok("buildipfscommit", Params({Q(TxidText(3)), Q(kCidV0)})), TxidOf(3), HexBytes(kCidV0Hex)));
    EXPECT_TRUE(Pads().List().empty());
}

TEST_F(IPFSCommitRPCTest, EncryptedCidPathStoresAFreshPad)
{
    OpenPadStore();
    const MockTimeScope time{std::chrono::seconds{kMockNow}};
    const UniValue answer{Ok("buildipfscommitencrypted", Params({Q(TxidText(1)), Q(kCidV0)}), /*wire=*/true)};
    EXPECT_EQ(answer.GetKeys(), (std::vector<std::string>{"script_hex", "pad_id", "encrypted_cid", "payload_bytes"}));
    // 4 bytes of tag, 32 of txid, 8 of pad id and 34 of ciphertext. Being over 75, the push needs
    // OP_PUSHDATA1 and a length byte, hence 4c 4e in the script below.
    EXPECT_EQ(answer["payload_bytes"].Write(), "78");
    EXPECT_EQ(answer["script_hex"].GetStr(),
              "6a4c4e" "7a6c7432" + TxidInternalHex(1) + answer["pad_id"].GetStr() + answer["encrypted_cid"].GetStr());

    const std::optional<IPFSPadRecord> stored{Pads().Get(TxidOf(1))};
    ASSERT_TRUE(stored);
    // The pad is as long as the CID, its id follows from its bytes, and XOR of pad and ciphertext
    // gives the CID back. The stored record must agree with the answer, since it is what later
    // decrypts the commitment.
    EXPECT_EQ(stored->pad.size(), 34u);
    EXPECT_EQ(stored->pad_id, PadIdOf(stored->pad));
    EXPECT_EQ(otp::PadIDToHex(stored->pad_id), answer["pad_id"].GetStr());
    EXPECT_EQ(HexEncode(stored->encrypted_cid), answer["encrypted_cid"].GetStr());
    EXPECT_EQ(Xor(stored->encrypted_cid, stored->pad), HexBytes(kCidV0Hex));
    EXPECT_EQ(stored->txid, TxidOf(1));
    EXPECT_EQ(stored->description, "");
    EXPECT_EQ(stored->timestamp, kMockNow);

    EXPECT_TRUE(ParsesBack("buildipfscommitencrypted", answer, TxidOf(1), HexBytes(kCidV0Hex)));

    const UniValue v1{Ok("buildipfscommitencrypted", Params({Q(TxidText(2)), Q(CidBytesToText(CidV1(false, 0x42)))}))};
    // The largest case: 4+32+8+36 = 80 bytes, 0x50 in the script's length byte.
    EXPECT_EQ(v1["payload_bytes"].Write(), "80");
    EXPECT_EQ(v1["script_hex"].GetStr().substr(0, 6), "6a4c50");
    EXPECT_TRUE(ParsesBack("buildipfscommitencrypted", v1, TxidOf(2), CidV1(false, 0x42)));
    const std::string pad_file{PadFile()};
    // Both refusals must come before a pad is stored. If one were saved first, txid 3 would be
    // held and a corrected call for it would be refused.
    EXPECT_EQ(Call("buildipfscommitencrypted", Params({Q(TxidText(3)), Q(CidBytesToText(CidV1(true, 0x42)))})), Zlt2TooLarge(37));
    EXPECT_EQ(Call("buildipfscommitencrypted", Params({Q(TxidText(3)), Q("Qm")})), "-8: Invalid IPFS CID.");
    EXPECT_FALSE(Pads().Get(TxidOf(3)));
    EXPECT_EQ(PadFile(), pad_file);
}

TEST_F(IPFSCommitRPCTest, ExactlyOneOfCidOrPadIdAndThePadPath)
{
    OpenPadStore();
    const std::string txid{Q(TxidText(1))};
    // No pad with this id is held, yet the calls that use it expect the "exactly one" text, so the
    // arguments are counted before any lookup.
    const std::string some_pad{Q("0011223344556677")};
    for (const char* method : {"buildipfscommitencrypted", "buildipfspertxcommit"}) {
        // An argument that is absent, null or empty counts as not supplied. Supplying both is
        // refused even when neither is valid, as with "x" and "y".
        for (const std::string& params : {Params({txid}), Params({txid, Q("")}), Params({txid, "null", "null"}), Params({txid, Q(""), Q("")}),
                                          Params({txid, Q(kCidV0), some_pad}), Params({txid, Q("x"), Q("y")})}) {
            EXPECT_EQ(Call(method, params), kExactlyOne) << method << params;
        }
    }
    EXPECT_TRUE(Pads().List().empty());

    const UniValue first{Ok("buildipfscommitencrypted", Params({txid, Q(kCidV0)}), /*wire=*/true)};
    EXPECT_TRUE(ParsesBack("buildipfscommitencrypted", first, TxidOf(1), HexBytes(kCidV0Hex)));
    // A second CID for a held txid must not replace the pad, because the script already answered
    // can only be decrypted with the first one. The records and the file are compared for this
    // reason.
    const std::vector<IPFSPadRecord> held{Pads().List()};
    const std::string pad_file{PadFile()};
    EXPECT_EQ(Outcome(Wire("buildipfscommitencrypted", Params({txid, Q(kCidV0)}))), kPadExists);
    EXPECT_EQ(Pads().List(), held);
    EXPECT_EQ(PadFile(), pad_file);

    const std::string pad_id{first["pad_id"].GetStr()};
    std::string spaced;
    // Spaces are put after each byte pair, as the pad id is read by a hex parser that allows white
    // space between pairs.
    for (size_t i{0}; i < pad_id.size(); i += 2) spaced += pad_id.substr(i, 2) + " ";
    for (const std::string& params : {Params({txid, Q(""), Q(pad_id)}), Params({txid, "null", Q(spaced)})}) {
        const UniValue reply{Wire("buildipfscommitencrypted", params)};
        // Building from the held pad encrypts nothing anew. It reuses the stored ciphertext, so
        // for the same txid the answer equals the first one in full.
        EXPECT_EQ(Outcome(reply), first.Write()) << params;
        EXPECT_TRUE(ParsesBack("buildipfscommitencrypted", reply["result"], TxidOf(1), HexBytes(kCidV0Hex))) << params;
    }
    // The pad path commits whatever txid it is given; the record's own txid is not consulted.
    const UniValue other{Ok("buildipfscommitencrypted", Params({Q(TxidText(2)), Q(""), Q(pad_id)}))};
    // The txid starts after 6 hex digits of opcodes and 8 of tag, at offset 14, and takes 64
    // digits.
    EXPECT_EQ(other["script_hex"].GetStr().substr(14, 64), TxidInternalHex(2));
    EXPECT_EQ(other["encrypted_cid"].GetStr(), first["encrypted_cid"].GetStr());
    EXPECT_TRUE(ParsesBack("buildipfscommitencrypted", other, TxidOf(2), HexBytes(kCidV0Hex)));

    const std::string bad_pad_id{"-8: pad_id must be exactly 16 hex characters (8 bytes)."};
    // Seven bytes, nine bytes, and the right length without hex digits. An id that is well formed
    // but unknown gets another code, as the line after the loop shows.
    for (const std::string& text : {pad_id.substr(0, 14), pad_id + "00", std::string(16, 'z')}) {
        EXPECT_EQ(Call("buildipfscommitencrypted", Params({txid, Q(""), Q(text)})), bad_pad_id) << text;
    }
    EXPECT_EQ(Call("buildipfscommitencrypted", Params({txid, Q(""), Q("0011223344556677")})), kNoSuchPad);
    EXPECT_EQ(Pads().List(), held);
}

TEST_F(IPFSCommitRPCTest, APadStoreThatCannotBeWrittenIsAnsweredAsSuchNotAsAHeldPad)
{
    OpenPadStore();
    const std::string not_written{"-20: The pad could not be saved: the local pad store's file could not be written (it is a symbolic link)."};
    ASSERT_TRUE(WriteRaw(NetDir() / "precious", "precious"));
    const fs::path pads{NetDir() / "ipfs_pads.dat"};
    // The file need not exist yet, since opening a store does not write one, and removing a
    // missing path is no error. It is replaced by a link to a file whose contents the test can
    // check.
    fs::remove(pads);
    fs::create_symlink(NetDir() / "precious", pads);
    // Both methods use the same txid. If the first failed call had kept its pad in memory, the
    // second would be told that the txid is already held.
    for (const char* method : {"buildipfscommitencrypted", "buildipfspertxcommit"}) {
        EXPECT_EQ(Outcome(Wire(method, Params({Q(TxidText(1)), Q(kCidV0)}))), not_written) << method;
    }
    EXPECT_TRUE(Pads().List().empty());
    EXPECT_EQ(ReadRaw(NetDir() / "precious"), "precious");

    // Once the file can be written, the same calls store their pad; then the txid is held.
    fs::remove(pads);
    Ok("buildipfspertxcommit", Params({Q(TxidText(1)), Q(kCidV0)}), /*wire=*/true);
    // The two encrypted builders share one store keyed by txid, so a pad stored by one blocks the
    // other.
    EXPECT_EQ(Outcome(Wire("buildipfscommitencrypted", Params({Q(TxidText(1)), Q(kCidV0)}))), kPadExists);
}

TEST_F(IPFSCommitRPCTest, PerTransactionFlagsPadsAndScript)
{
    OpenPadStore();
    const MockTimeScope time{std::chrono::seconds{kMockNow}};
    const std::string cid{Q(kCidV0)};
    unsigned char next_txid{1};
    // Leaving the flags out, null and 0 all end as flag 2, the encrypted bit. 258 is 0x102, whose
    // low byte is 2, and it is answered as 2 as well. Each round uses a new txid because a txid
    // can hold only one pad.
    for (const std::optional<std::string>& flags : std::initializer_list<std::optional<std::string>>{std::nullopt, "null", "0", "2", "258"}) {
        const std::string txid{Q(TxidText(next_txid))};
        const std::string params{flags ? Params({txid, cid, Q(""), *flags}) : Params({txid, cid})};
        const UniValue answer{Ok("buildipfspertxcommit", params)};
        EXPECT_EQ(answer.GetKeys(), (std::vector<std::string>{"script_hex", "pad_id", "encrypted_cid", "flags", "payload_bytes"}));
        EXPECT_EQ(answer["flags"].Write(), "2") << params;
        const std::string& script{answer["script_hex"].GetStr()};
        // 2f is a direct push of 47 bytes: 4 of tag, 1 of flags, 8 of pad id and 34 of ciphertext.
        // With the two opcode bytes the script is 49 bytes long.
        EXPECT_EQ(script, "6a2f" "7a6c7433" "02" + answer["pad_id"].GetStr() + answer["encrypted_cid"].GetStr()) << params;
        EXPECT_EQ(script.size(), 2u * 49);
        EXPECT_EQ(answer["payload_bytes"].Write(), "47");

        const std::optional<IPFSPadRecord> stored{Pads().Get(TxidOf(next_txid))};
        ASSERT_TRUE(stored) << params;
        EXPECT_EQ(Xor(stored->encrypted_cid, stored->pad), HexBytes(kCidV0Hex));
        EXPECT_EQ(stored->timestamp, kMockNow);
        EXPECT_EQ(otp::PadIDToHex(stored->pad_id), answer["pad_id"].GetStr());
        EXPECT_TRUE(ParsesBack("buildipfspertxcommit", answer, std::nullopt, HexBytes(kCidV0Hex))) << params;
        ++next_txid;
    }
    const UniValue first{Ok("buildipfspertxcommit", Params({Q(TxidText(0x30)), cid}), /*wire=*/true)};
    EXPECT_TRUE(ParsesBack("buildipfspertxcommit", first, std::nullopt, HexBytes(kCidV0Hex)));
    // The txid differs from the first call's, yet the whole answer is the same, since a zlt3
    // script does not contain the txid. It only serves as the key under which a new pad is stored.
    const UniValue by_pad{Wire("buildipfspertxcommit", Params({Q(TxidText(0x31)), Q(""), Q(first["pad_id"].GetStr())}))};
    EXPECT_EQ(Outcome(by_pad), first.Write());
    EXPECT_TRUE(ParsesBack("buildipfspertxcommit", by_pad["result"], std::nullopt, HexBytes(kCidV0Hex)));

    const std::vector<IPFSPadRecord> held{Pads().List()};
    // 0x0D stands for bits 1, 4 and 8. The value 3 sets the encrypted bit and bit 1, so it is
    // refused although the allowed bit is present.
    const std::string only_encrypted{"-8: Currently only IPFS_FLAG_ENCRYPTED (0x02) is allowed. Undefined flag bits (0x0D) are reserved for future deployment."};
    // 16 is 0x10 and 242 is 0xf2, so both set bits in the upper half. The cases that pair such
    // flags with no CID and no pad id, or with both, expect the flag error, which shows that flags
    // are tested before the arguments are counted.
    const std::string reserved{"-8: Reserved flag bits (0xF0) must be zero."};
    const std::string txid{Q(TxidText(0x40))};
    // This has 63 digits. With a "g" in front it reaches the required 64 and fails as not
    // hexadecimal instead.
    const std::string short_txid{TxidText(1).substr(1)};
    const struct {
        std::string params;
        std::string expected;
    } refusals[]{
        {Params({txid, cid, Q(""), "1"}), only_encrypted},
        {Params({txid, cid, Q(""), "3"}), only_encrypted},
        {Params({txid, Q(""), Q(""), "3"}), only_encrypted},
        {Params({txid, cid, Q(""), "16"}), reserved},
        {Params({txid, cid, Q(""), "242"}), reserved},
        {Params({txid, Q(""), Q(""), "242"}), reserved},
        {Params({txid, Q("x"), Q("y"), "16"}), reserved},
        {Params({Q(short_txid), cid}), "-8: txid_for_pad must be of length 64 (not 63, for '" + short_txid + "')"},
        {Params({Q("g" + short_txid), cid}), "-8: txid_for_pad must be hexadecimal string (not 'g" + short_txid + "')"},
        {Params({txid, Q(""), Q("00112233445566")}), "-8: pad_id must be exactly 16 hex characters."},
        {Params({txid, Q(""), Q("001122334455667788")}), "-8: pad_id must be exactly 16 hex characters."},
        {Params({txid, Q(""), Q("0011223344556677")}), kNoSuchPad},
        {Params({Q(TxidText(1)), cid}), kPadExists},
    };
    for (const auto& test : refusals) EXPECT_EQ(Call("buildipfspertxcommit", test.params), test.expected) << test.params;
    EXPECT_EQ(Pads().List(), held);
}

TEST_F(IPFSCommitRPCTest, PadPathsRefuseCiphertextsTheBlockRulesRefuse)
{
    OpenPadStore();
    const UniValue long_cid{Ok("buildipfspertxcommit", Params({Q(TxidText(1)), Q(CidBytesToText(CidV1(true, 0x42)))}))};
    // 4+1+8+37 = 50, so a CID that is one byte too long for zlt2 fits in zlt3. Its pad is used
    // below for both methods.
    EXPECT_EQ(long_cid["payload_bytes"].Write(), "50");
    EXPECT_TRUE(ParsesBack("buildipfspertxcommit", long_cid, std::nullopt, CidV1(true, 0x42)));
    const std::string long_pad{Q(long_cid["pad_id"].GetStr())};

    // The store itself accepts these lengths, so the builders have to check them when they read a
    // pad back. 33 and 45 lie just outside the zlt3 range of 34 to 44 bytes, and zlt2 stops at 36.
    IPFSPadRecord too_small{PadFor(2, Bytes(33, 0x12))};
    IPFSPadRecord too_large{PadFor(3, Bytes(45, 0x12))};
    ASSERT_EQ(Pads().Put(too_small), CIPFSPadStore::PutResult::Stored);
    ASSERT_EQ(Pads().Put(too_large), CIPFSPadStore::PutResult::Stored);
    const std::string small_pad{Q(otp::PadIDToHex(too_small.pad_id))};
    const std::string large_pad{Q(otp::PadIDToHex(too_large.pad_id))};
    const std::string txid{Q(TxidText(9))};
    const std::string too_small_text{"-8: Encrypted CID too small: 33 bytes (min 34)."};
    const struct {
        std::string method;
        std::string pad_id;
        std::string expected;
    } cases[]{
        {"buildipfscommitencrypted", long_pad, Zlt2TooLarge(37)},
        {"buildipfscommitencrypted", small_pad, too_small_text},
        {"buildipfscommitencrypted", large_pad, Zlt2TooLarge(45)},
        {"buildipfspertxcommit", small_pad, too_small_text},
        {"buildipfspertxcommit", large_pad, "-8: CID too large: 45 bytes (max 44)."},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(Outcome(Wire(test.method, Params({txid, Q(""), test.pad_id}))), test.expected) << test.method << test.pad_id;
    }
    const UniValue by_long_pad{Ok("buildipfspertxcommit", Params({txid, Q(""), long_pad}))};
    EXPECT_EQ(by_long_pad["payload_bytes"].Write(), "50");
    EXPECT_TRUE(ParsesBack("buildipfspertxcommit", by_long_pad, std::nullopt, CidV1(true, 0x42)));
}

TEST_F(IPFSCommitRPCTest, ExportWritesTheBlobByteForByte)
{
    OpenPadStore();
    IPFSPadRecord record;
    // Every pad byte differs from every ciphertext byte (00 to 21 against a0 to c1), so swapped or
    // shifted fields cannot give the same blob.
    for (unsigned char i{0}; i < 34; ++i) {
        record.pad.push_back(i);
        record.encrypted_cid.push_back(static_cast<unsigned char>(0xa0 + i));
    }
    record.pad_id = PadIdOf(record.pad);
    record.txid = TxidOf(7);
    record.description = "d";
    // A negative time shows that the field is written as a signed 64-bit value, as eight ff bytes.
    record.timestamp = -1;
    ASSERT_EQ(Pads().Put(record), CIPFSPadStore::PutResult::Stored);

    // The blob is spelled out here without BlobBody(), so the format is pinned by literal bytes.
    // 0x22 is the length 34, 07 and the 31 bytes of cc are the txid in internal order, and 01 64
    // is the one-letter description "d".
    Bytes expected{'Z', 'L', 'T', 'P', 'A', 'D', '1'};
    expected.insert(expected.end(), record.pad_id.begin(), record.pad_id.end());
    expected.push_back(0x22);
    expected.insert(expected.end(), record.pad.begin(), record.pad.end());
    expected.push_back(0x07);
    expected.insert(expected.end(), 31, 0xcc);
    expected.push_back(0x22);
    expected.insert(expected.end(), record.encrypted_cid.begin(), record.encrypted_cid.end());
    expected.insert(expected.end(), {0x01, 0x64});
    expected.insert(expected.end(), 8, 0xff);
    const Bytes checksum{Sha256(Sha256(expected))};
    expected.insert(expected.end(), checksum.begin(), checksum.end());
    // 7+8+1+34+32+1+34+1+1+8 = 127 bytes of fields and 32 of checksum.
    ASSERT_EQ(expected.size(), 159u);

    const UniValue answer{Ok("exportipfspad", Params({Q(TxidText(7))}), /*wire=*/true)};
    EXPECT_EQ(answer.GetKeys(), (std::vector<std::string>{"txid", "pad_id", "blob"}));
    EXPECT_EQ(answer["txid"].GetStr(), TxidText(7));
    EXPECT_EQ(answer["pad_id"].GetStr(), otp::PadIDToHex(record.pad_id));
    EXPECT_EQ(answer["blob"].GetStr(), HexEncode(expected));
    EXPECT_EQ(Outcome(Wire("exportipfspad", Params({Q(TxidText(7))}))), answer.Write());

    EXPECT_EQ(Outcome(Wire("exportipfspad", Params({Q(TxidText(8))}))), "-5: No pad found for txid " + TxidText(8));
    EXPECT_EQ(Call("exportipfspad", Params({Q("07")})), "-8: txid must be of length 64 (not 2, for '07')");
}

TEST_F(IPFSCommitRPCTest, ImportCarriesThePadToAnotherStore)
{
    OpenPadStore();
    MockTimeScope time{std::chrono::seconds{kMockNow}};
    EXPECT_TRUE(ParsesBack("buildipfscommitencrypted", Ok("buildipfscommitencrypted", Params({Q(TxidText(1)), Q(kCidV0)})), TxidOf(1), HexBytes(kCidV0Hex)));
    const IPFSPadRecord original{*Pads().Get(TxidOf(1))};
    const std::string blob{Ok("exportipfspad", Params({Q(TxidText(1))}))["blob"].GetStr()};

    const fs::path elsewhere{m_dir.path() / "elsewhere"};
    fs::create_directories(elsewhere);
    // This replaces the global store with an empty one in another directory, as if the blob had
    // been taken to a second node. The copy made above is needed because the first store's records
    // are no longer reachable.
    OpenIPFSPadStore(elsewhere);
    // The clock is moved on so that a timestamp taken at import would read 1700000100. The answer
    // must hold the blob's own 1700000000.
    time.Set(std::chrono::seconds{kMockNow + 100});
    const UniValue answer{Ok("importipfspad", Params({Q(blob)}), /*wire=*/true)};
    EXPECT_EQ(answer.Write(), R"({"txid":")" + TxidText(1) + R"(","pad_id":")" + otp::PadIDToHex(original.pad_id) + R"(","encrypted_cid":")" +
                                  HexEncode(original.encrypted_cid) + R"(","description":"","timestamp":1700000000,"drained":0,"pinned":0})");
    EXPECT_EQ(Pads().List(), std::vector<IPFSPadRecord>{original});
    EXPECT_TRUE(fs::exists(elsewhere / "ipfs_pads.dat"));
    EXPECT_EQ(Outcome(Wire("importipfspad", Params({Q(blob)}))), "-8: A pad already exists for this txid locally.");

    // Trailing bytes are ignored and white space may separate the byte pairs.
    const IPFSPadRecord trailing{PadFor(2, CidV1(false, 0x22), "tab\there", -5)};
    EXPECT_EQ(Ok("importipfspad", Params({Q(HexEncode(Sealed(BlobBody(trailing))) + "00ff")}))["timestamp"].Write(), "-5");
    const IPFSPadRecord spaced{PadFor(3, CidV1(false, 0x33), "", 0)};
    std::string spaced_hex;
    // Every byte pair is followed by a space and a line feed.
    for (const unsigned char byte : Sealed(BlobBody(spaced))) spaced_hex += HexEncode(std::span{&byte, 1}) + " \n";
    EXPECT_EQ(Ok("importipfspad", Params({Q(spaced_hex)}))["timestamp"].Write(), "0");
    EXPECT_EQ(Pads().Get(TxidOf(2)), trailing);
    EXPECT_EQ(Pads().Get(TxidOf(3)), spaced);
}

TEST_F(IPFSCommitRPCTest, ImportRefusesEveryMalformedBlobAlike)
{
    OpenPadStore();
    ASSERT_EQ(Pads().Put(PadFor(1, CidV1(false, 0x11))), CIPFSPadStore::PutResult::Stored);
    const std::vector<IPFSPadRecord> held{Pads().List()};
    const std::string pad_file{PadFile()};
    const IPFSPadRecord record{PadFor(2, HexBytes(kCidV0Hex), "d")};
    const Bytes body{BlobBody(record)};
    const Bytes blob{Sealed(body)};
    // The pad's length byte comes after 7 bytes of magic and 8 of pad id, at offset 15.
    const size_t pad_length_at{7 + 8};

    std::vector<Bytes> refused{Sealed(BlobBody(record, "ZLTPAD2")), Bytes(blob.begin(), blob.end() - 1)};
    // One bit is changed in each byte of the body in turn and the old checksum is kept, so no
    // field can be altered unnoticed, whatever its meaning.
    for (size_t position{0}; position < body.size(); ++position) {
        Bytes flipped{blob};
        flipped[position] ^= 0x01;
        refused.push_back(std::move(flipped));
    }
    // The pad is changed but its old id is kept and the blob is sealed again. The checksum is
    // right, so only comparing the id with the pad's hash can refuse it.
    IPFSPadRecord other_pad{record};
    other_pad.pad[0] ^= 0x01;
    refused.push_back(Sealed(BlobBody(other_pad)));
    Bytes non_canonical{body};
    non_canonical.erase(non_canonical.begin() + pad_length_at);
    // The length 34 is written in three bytes where one is enough. The value and checksum are
    // right, so the refusal rests on the encoding alone.
    non_canonical.insert(non_canonical.begin() + pad_length_at, {0xfd, 0x22, 0x00});
    refused.push_back(Sealed(non_canonical));
    Bytes over_limit{body};
    over_limit.erase(over_limit.begin() + pad_length_at);
    // One above 0x02000000, the serialization limit for a length. The pad's own bytes still
    // follow, so the announced length is far beyond the data.
    const Bytes limit_plus_one{CompactSize(0x02000001)};
    over_limit.insert(over_limit.begin() + pad_length_at, limit_plus_one.begin(), limit_plus_one.end());
    refused.push_back(Sealed(over_limit));

    for (const Bytes& bad : refused) EXPECT_EQ(Call("importipfspad", BlobParam(bad)), kInvalidBlob) << HexEncode(bad);
    for (const std::string& text : {std::string{"zz"}, HexEncode(blob) + "0", "0x" + HexEncode(blob)}) {
        EXPECT_EQ(Outcome(Wire("importipfspad", Params({Q(text)}))), kInvalidBlob) << text;
    }
    EXPECT_EQ(Pads().List(), held);
    EXPECT_EQ(PadFile(), pad_file);
    // The unaltered blob is accepted at the end, which shows that the refusals above were due to
    // the changes and not to the record they were made from.
    EXPECT_EQ(Call("importipfspad", BlobParam(blob)).substr(0, 1), "{");
}

TEST_F(IPFSCommitRPCTest, ImportRefusesFieldsNoExportCarries)
{
    OpenPadStore();
    // Each blob made here has a right checksum and a pad id that fits its pad, so only the limits
    // on sizes and description are left to refuse it. The txid is derived from the total length so
    // that the two accepted blobs get different ones: 34+34+256 = 324 gives 68 as a byte, and
    // 44+44+4 gives 92.
    const auto with{[](size_t pad_bytes, size_t cipher_bytes, std::string description) {
        IPFSPadRecord record;
        record.pad = otp::GeneratePad(pad_bytes);
        record.pad_id = PadIdOf(record.pad);
        record.txid = TxidOf(static_cast<unsigned char>(pad_bytes + cipher_bytes + description.size()));
        record.encrypted_cid = Bytes(cipher_bytes, 0x5a);
        record.description = std::move(description);
        return Sealed(BlobBody(record));
    }};
    const Bytes empty{with(0, 0, "")};
    // The smallest well-formed blob: 58 bytes of fixed fields and length bytes, and 32 of
    // checksum.
    ASSERT_EQ(empty.size(), 90u);
    // Lengths just outside 34 to 44, a pad and ciphertext of unequal length either way round, a
    // description one byte over 256, and one with a line feed.
    for (const Bytes& blob : {with(33, 33, ""), with(45, 45, ""), with(34, 35, ""), with(36, 34, ""), with(34, 34, std::string(257, 'a')),
                              with(34, 34, "line\nfeed"), empty}) {
        EXPECT_EQ(Call("importipfspad", BlobParam(blob)), kBlobOutOfRange) << HexEncode(blob);
    }
    EXPECT_TRUE(Pads().List().empty());
    EXPECT_FALSE(fs::exists(NetDir() / "ipfs_pads.dat"));
    // The upper limits themselves are accepted, 256 bytes of description and 44 of ciphertext, and
    // so is a tab, unlike the line feed.
    for (const Bytes& blob : {with(34, 34, std::string(256, 'a')), with(44, 44, "tab\t")}) {
        EXPECT_EQ(Call("importipfspad", BlobParam(blob)).substr(0, 1), "{") << HexEncode(blob);
    }
}

TEST_F(IPFSCommitRPCTest, ImportCountsOnlyThePinsTheDaemonAccepted)
{
    // The counter is atomic because the fake daemon may run its handler on another thread than the
    // test's.
    std::atomic<int> pin_requests{0};
    FakeKubo kubo{[&](const std::string& target) {
        // Other requests are answered without being counted, so the first pin succeeds and the
        // second fails whatever else the node asks.
        if (!target.starts_with(FakeKubo::PIN_ADD)) return FakeKubo::Ok();
        return ++pin_requests == 1 ? FakeKubo::Ok() : FakeKubo::Error();
    }};
    SetIPFSApiEndpoint("127.0.0.1", kubo.Port(), 8000);
    OpenPadStore();
    OpenTracker();
    const Bytes first_cid{CidV1(false, 0x61)};
    const Bytes second_cid{CidV1(false, 0x62)};
    const IPFSPadRecord record{PadFor(1, first_cid)};
    RegisterTwoPending(record, second_cid);
    const IPFSPadRecord unrelated{PadFor(2, first_cid)};
    // These entries have the same two txids as the first pair but belong to another pad, so the
    // import must choose by pad id and not by transaction.
    const std::vector<CIPFSPendingPin> others{RegisterTwoPending(unrelated, second_cid)};

    const UniValue answer{Ok("importipfspad", BlobParam(Sealed(BlobBody(record))), /*wire=*/true)};
    EXPECT_EQ(answer["drained"].Write(), "2");
    EXPECT_EQ(answer["pinned"].Write(), "1");
    // Both pins were attempted, in the order they were registered, which is why the failure falls
    // on the second CID.
    EXPECT_EQ(kubo.PinnedArgs(), (std::vector<std::string>{CidBytesToText(first_cid), CidBytesToText(second_cid)}));
    // The refused pin is drained all the same; the other pad's entries stay.
    EXPECT_EQ(GetIPFSPinTracker()->ListPending(), others);

    // Without a tracker nothing is replayed, and the pad is stored all the same.
    g_ipfs_pin_tracker.reset();
    const IPFSPadRecord untracked{PadFor(3, first_cid)};
    const UniValue alone{Ok("importipfspad", BlobParam(Sealed(BlobBody(untracked))))};
    EXPECT_EQ(alone["drained"].Write(), "0");
    EXPECT_EQ(alone["pinned"].Write(), "0");
    EXPECT_EQ(Pads().Get(TxidOf(3)), untracked);
    // The count is still that of the first import, so the second one sent no pin request.
    EXPECT_EQ(kubo.PinnedArgs().size(), 2u);
}

bool RecursivelyPinned(const IPFSApiEndpoint& endpoint, const std::string& cid)
{
    const IPFSApiResult pins{IPFSPinLs(endpoint, "recursive")};
    UniValue listed;
    // A failed request, a body that is not JSON and a CID missing from "Keys" all count as not
    // pinned.
    return pins.ok && listed.Read(pins.body) && listed["Keys"][cid].IsObject();
}

TEST_F(IPFSCommitRPCTest, ImportPinsThePendingPinsOnTheTestDaemon)
{
    if (TestIPFSDaemon::MaySkip()) GTEST_SKIP() << "test IPFS daemon not installed (test/ipfs/install.sh)";
    const TestIPFSDaemon daemon;
    ASSERT_EQ(daemon.Failure(), "");
    // The daemon's own add call stores the content unpinned, for the import to pin.
    const IPFSApiEndpoint setup{.host = "127.0.0.1", .port = daemon.Port(), .timeout_ms = 8000};
    std::vector<std::string> cids;
    for (const char* content : {"anchored by a coinbase\n", "anchored by its own transaction\n"}) {
        const std::optional<std::string> cid{daemon.AddContent(content, /*pin=*/false)};
        ASSERT_TRUE(cid);
        // The content must start out unpinned, or the checks after the import would prove nothing.
        ASSERT_FALSE(RecursivelyPinned(setup, *cid));
        cids.push_back(*cid);
    }
    const Bytes first{ParseCidText(cids[0])->bytes};
    const Bytes second{ParseCidText(cids[1])->bytes};
    // RegisterTwoPending() encrypts the second CID with the pad made for the first, which works
    // only if the lengths agree.
    ASSERT_EQ(first.size(), second.size());

    SetIPFSApiEndpoint("127.0.0.1", daemon.Port(), 8000);
    OpenPadStore();
    OpenTracker();
    const IPFSPadRecord record{PadFor(1, first)};
    RegisterTwoPending(record, second);
    // The capture has to be in place before the import, because the lines counted at the end are
    // logged during that call.
    const LogCapture log;
    const UniValue answer{Ok("importipfspad", BlobParam(Sealed(BlobBody(record))), /*wire=*/true)};
    EXPECT_EQ(answer["drained"].Write(), "2");
    EXPECT_EQ(answer["pinned"].Write(), "2");
    EXPECT_TRUE(RecursivelyPinned(setup, cids[0]));
    EXPECT_TRUE(RecursivelyPinned(setup, cids[1]));
    EXPECT_EQ(GetIPFSPinTracker()->Size(), 0u);
    // Each replayed pin is logged once, under the transaction that carried it and with its own
    // decrypted CID, so a mix-up of the two entries would show here.
    EXPECT_EQ(log.Count("[IPFSPin] zlt2 anchor=" + TxidText(0x21) + " (replayed): pinned CID " + cids[0]), 1u);
    EXPECT_EQ(log.Count("[IPFSPin] zlt3 tx=" + TxidText(0x22) + " (replayed): pinned CID " + cids[1]), 1u);
}

} // namespace
