/*
 * Runs a packet cipher against itself and against recorded known answers. Two ciphers are keyed
 * with each other's public encodings, one as initiator and one as responder; packets are then
 * sealed by one and opened by the other in the same order, because both sides advance in step. The
 * selected chain enters the key derivation, so the fixture picks regtest before each test and sets
 * main again afterwards.
 */
#include <kep324.h>

#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::byte> Bytes(std::string_view hex)
{
    const std::vector<unsigned char> raw{ParseHex(hex)};
    return std::vector<std::byte>{reinterpret_cast<const std::byte*>(raw.data()), reinterpret_cast<const std::byte*>(raw.data()) + raw.size()};
}

std::string Hex(std::span<const std::byte> bytes)
{
    return HexEncode(std::span{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

CKey KeyFrom(std::span<const std::byte> secret)
{
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    return key;
}

/** Two ciphers of one connection, keyed with each other's encodings. */
struct CipherPair {
    V2PacketCipher initiator;
    V2PacketCipher responder;

    // The entropies are fixed (32 bytes of 0x11 and of 0x22), so a pair built again from the same
    // keys has the same public encodings; the message start test relies on that.
    CipherPair(const CKey& a, const CKey& b)
        : initiator{a, Bytes(std::string(64, '1'))}, responder{b, Bytes(std::string(64, '2'))}
    {
        const EllSwiftPubKey initiator_pub{initiator.GetOurPubKey()};
        // Exactly one side passes true. The flag sets the roles, so what one side sends with is
        // what the other receives with.
        initiator.DeriveKeys(responder.GetOurPubKey(), true);
        responder.DeriveKeys(initiator_pub, false);
    }
    CipherPair() : CipherPair{GenerateRandomKey(), GenerateRandomKey()} {}
};

// The packet must be exactly EXPANSION bytes longer than the contents, or SealPacket stops the
// program.
std::vector<std::byte> Seal(V2PacketCipher& sender, std::span<const std::byte> contents, std::span<const std::byte> aad, bool decoy)
{
    std::vector<std::byte> packet(contents.size() + V2PacketCipher::EXPANSION);
    sender.SealPacket(contents, aad, decoy, packet);
    return packet;
}

/** Opens one packet as a transport would: the length first, then the rest. */
std::optional<std::vector<std::byte>> Open(V2PacketCipher& receiver, std::span<const std::byte> packet, std::span<const std::byte> aad, bool& decoy)
{
    const uint32_t len{receiver.OpenLength(packet.first(V2PacketCipher::LENGTH_LEN))};
    // A length that does not fit the packet is refused here. OpenPacket must not be called with
    // sizes that disagree, since it stops the program on them instead of returning false.
    if (len + V2PacketCipher::EXPANSION != packet.size()) return std::nullopt;
    std::vector<std::byte> contents(len);
    if (!receiver.OpenPacket(packet.subspan(V2PacketCipher::LENGTH_LEN), aad, decoy, contents)) return std::nullopt;
    return contents;
}

// The selected chain is global state, so it must be set back for the tests that follow.
class V2PacketCipherTest : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }
    void TearDown() override { SelectChainParams(ChainType::MAIN); }
};

TEST_F(V2PacketCipherTest, BothSidesDeriveOneSessionAndOpenEachOthersPackets)
{
    CipherPair pair;
    // The private key is gone once the session keys are derived.
    EXPECT_FALSE(pair.initiator.HoldsPrivateKey());
    EXPECT_FALSE(pair.responder.HoldsPrivateKey());
    EXPECT_EQ(Hex(pair.initiator.GetSessionID()), Hex(pair.responder.GetSessionID()));
    EXPECT_EQ(Hex(pair.initiator.GetSendGarbageTerminator()), Hex(pair.responder.GetReceiveGarbageTerminator()));
    EXPECT_EQ(Hex(pair.initiator.GetReceiveGarbageTerminator()), Hex(pair.responder.GetSendGarbageTerminator()));
    EXPECT_NE(Hex(pair.initiator.GetSendGarbageTerminator()), Hex(pair.initiator.GetReceiveGarbageTerminator()));

    // The version packet: empty contents, a garbage as associated data.
    const std::vector<std::byte> garbage{Bytes("0102030405")};
    const std::vector<std::byte> version{Seal(pair.initiator, {}, garbage, false)};
    ASSERT_EQ(version.size(), 20u);
    // Starts opposite to the expected value, so the check below fails unless OpenPacket writes it;
    // the decoy packet sent back then has to turn it from false to true.
    bool decoy{true};
    const auto opened{Open(pair.responder, version, garbage, decoy)};
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    EXPECT_FALSE(decoy);

    const std::vector<std::byte> contents{Bytes("15aabbccdd")};
    const auto decoy_packet{Seal(pair.responder, contents, {}, true)};
    const auto back{Open(pair.initiator, decoy_packet, {}, decoy)};
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, contents);
    EXPECT_TRUE(decoy);
}

TEST_F(V2PacketCipherTest, OneFlippedBitFailsAuthentication)
{
    const std::vector<std::byte> contents{Bytes("0011223344556677")};
    const std::vector<std::byte> aad{Bytes("a0a1a2")};
    struct Case {
        std::string name;
        size_t packet_byte; // SIZE_MAX: flip the associated data instead
    };
    const size_t packet_size{contents.size() + V2PacketCipher::EXPANSION};
    // The packet has 8 + 20 = 28 bytes, so the tag case flips byte 27. Each case gets a new pair,
    // so one failed packet cannot influence the next.
    for (const Case& c : std::vector<Case>{{"tag", packet_size - 1}, {"header byte", 3}, {"ciphertext", 7}, {"associated data", SIZE_MAX}}) {
        CipherPair pair;
        std::vector<std::byte> packet{Seal(pair.initiator, contents, aad, false)};
        std::vector<std::byte> their_aad{aad};
        if (c.packet_byte == SIZE_MAX) {
            their_aad[1] ^= std::byte{0x10};
        } else {
            packet[c.packet_byte] ^= std::byte{0x01};
        }
        bool decoy{false};
        EXPECT_FALSE(Open(pair.responder, packet, their_aad, decoy)) << c.name;
    }
}

TEST_F(V2PacketCipherTest, BothSidesRekeyOnTheSamePacket)
{
    CipherPair pair;
    // Two full intervals and one packet more, so the last packet is opened after the second key
    // change.
    for (int i{1}; i <= 2 * int{V2PacketCipher::REKEY_INTERVAL} + 1; ++i) {
        // Lengths cycle from 0 to 49, with packet 50 empty, so key changes are tested with varied
        // sizes.
        std::vector<std::byte> contents(static_cast<size_t>(i % 50), std::byte(i & 0xff));
        const auto packet{Seal(pair.initiator, contents, {}, false)};
        bool decoy{true};
        const auto opened{Open(pair.responder, packet, {}, decoy)};
        ASSERT_TRUE(opened) << "packet " << i;
        EXPECT_EQ(*opened, contents) << "packet " << i;
    }
}

TEST_F(V2PacketCipherTest, AnotherMessageStartGivesAnotherSession)
{
    const CKey a{GenerateRandomKey()};
    const CKey b{GenerateRandomKey()};
    const CipherPair regtest{a, b};
    // The first pair is already keyed for regtest, so switching now affects only the second.
    SelectChainParams(ChainType::MAIN);
    const CipherPair main{a, b};
    EXPECT_EQ(Hex(regtest.initiator.GetOurPubKey()), Hex(main.initiator.GetOurPubKey())) << "same key and entropy";
    EXPECT_NE(Hex(regtest.initiator.GetSessionID()), Hex(main.initiator.GetSessionID()));
    EXPECT_EQ(Hex(main.initiator.GetSessionID()), Hex(main.responder.GetSessionID()));
}

TEST_F(V2PacketCipherTest, WrongSizesStopTheProgram)
{
    // Called inside each EXPECT_DEATH statement, so the pair exists only in the child process that
    // dies.
    const auto keyed = [] {
        SigningContextGuard context;
        return std::make_unique<CipherPair>();
    };
    // Empty contents need 20 bytes of output, one more than given.
    EXPECT_DEATH(
        {
            auto pair{keyed()};
            std::vector<std::byte> out(19);
            pair->initiator.SealPacket({}, {}, false, out);
        },
        "output.size\\(\\) == contents.size\\(\\) \\+ EXPANSION");
    EXPECT_DEATH(
        {
            auto pair{keyed()};
            std::vector<std::byte> in(4);
            pair->responder.OpenLength(in);
        },
        "input.size\\(\\) == LENGTH_LEN");
    // The size relation adds LENGTH_LEN to the input because OpenLength has already taken the
    // length field.
    EXPECT_DEATH(
        {
            auto pair{keyed()};
            std::vector<std::byte> in(17);
            std::vector<std::byte> out(1);
            bool decoy;
            pair->responder.OpenPacket(in, {}, decoy, out);
        },
        "input.size\\(\\) \\+ LENGTH_LEN == contents.size\\(\\) \\+ EXPANSION");
}

/** Lines "network name hex" of the independently made known answers. */
std::map<std::string, std::string> ReadKnownAnswers()
{
    // A file that cannot be opened gives an empty map rather than an error here; the caller
    // asserts that the map is not empty.
    std::ifstream file{std::string{ZELTAR_TEST_DATA_DIR} + "/v2_cipher_known_answers.txt"};
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words{line};
        std::string network, name, hex;
        words >> network >> name >> hex;
        values[network + " " + name] = hex;
    }
    return values;
}

// Keys, entropies and contents stand under "all" and serve both networks, while session,
// terminators and packets are listed for each network. at() throws on a missing name, so a gap in
// the file fails the test.
TEST_F(V2PacketCipherTest, MatchesIndependentKnownAnswers)
{
    const auto kat{ReadKnownAnswers()};
    ASSERT_FALSE(kat.empty());
    EXPECT_EQ(V2_SALT_TEXT.size(), 23u);
    for (const auto& [network, chain] : std::vector<std::pair<std::string, ChainType>>{{"regtest", ChainType::REGTEST}, {"main", ChainType::MAIN}}) {
        SelectChainParams(chain);
        V2PacketCipher initiator{KeyFrom(Bytes(kat.at("all initiator_key"))), Bytes(kat.at("all initiator_entropy"))};
        V2PacketCipher responder{KeyFrom(Bytes(kat.at("all responder_key"))), Bytes(kat.at("all responder_entropy"))};
        ASSERT_EQ(Hex(initiator.GetOurPubKey()), kat.at("all initiator_ellswift")) << network;
        ASSERT_EQ(Hex(responder.GetOurPubKey()), kat.at("all responder_ellswift")) << network;
        const EllSwiftPubKey initiator_pub{initiator.GetOurPubKey()};
        initiator.DeriveKeys(responder.GetOurPubKey(), true);
        responder.DeriveKeys(initiator_pub, false);

        EXPECT_EQ(Hex(initiator.GetSessionID()), kat.at(network + " session_id")) << network;
        EXPECT_EQ(Hex(initiator.GetSendGarbageTerminator()), kat.at(network + " initiator_terminator")) << network;
        EXPECT_EQ(Hex(initiator.GetReceiveGarbageTerminator()), kat.at(network + " responder_terminator")) << network;

        const auto garbage{Bytes(kat.at("all garbage"))};
        // The bytes of a packet depend on how many were sealed before it, so these calls must stay
        // in this order.
        EXPECT_EQ(Hex(Seal(initiator, {}, garbage, false)), kat.at(network + " initiator_packet_1")) << network;
        EXPECT_EQ(Hex(Seal(initiator, Bytes(kat.at("all decoy_contents")), {}, true)), kat.at(network + " initiator_packet_2")) << network;
        EXPECT_EQ(Hex(Seal(initiator, Bytes(kat.at("all ping_contents")), {}, false)), kat.at(network + " initiator_packet_3")) << network;
        EXPECT_EQ(Hex(Seal(responder, Bytes(kat.at("all responder_contents")), {}, false)), kat.at(network + " responder_packet_1")) << network;
        // Three packets are already sealed; numbers 4 to 299 make the next one number 300, whose
        // bytes match only if the state advanced correctly over the whole run.
        for (int i{4}; i < 300; ++i) Seal(initiator, {}, {}, false);
        EXPECT_EQ(Hex(Seal(initiator, {}, {}, false)), kat.at(network + " initiator_packet_300")) << network;
    }
}

} // namespace
