// The authority's six on-chain registry commands up to the builder: their checks and their order,
// the scripts they hand over and the results they make of the txid. A recording sender stands in
// for the wallet layer's builder, installed through the same seam the daemon uses; the results are
// checked against their documentation (-rpcdoccheck is on in the server fixture).
#include <rpc/minerregistry.h>

#include <addresstype.h>
#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <minerregistry.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <test/util/connect_fixture.h>
#include <test/util/hexbytes.h>
#include <test/util/lent_chainman.h>
#include <test/util/mock_time.h>
#include <test/util/rpc_server_fixture.h>
#include <test/util/zltm_fixture.h>
#include <zltmtx.h>

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

namespace {

// The text OnchainOutcome builds from an error reply: the numeric code, a colon and a space, then
// the message. Every expected error in this file has this form.
const std::string REGISTRY_NOT_OPEN{"-32603: Miner registry database not initialised"};
const std::string SENT_TXID(64, 'e');

// The sender is a free function with no fixture to reach, so what it records lives at file level.
// SetUp empties it, which keeps one test's scripts out of the next one's count.
std::vector<CScript> g_sent;

// Keeps a copy of the script and answers with a fixed txid, so a test can compare both the bytes
// handed over and the reply built around the txid. The request is ignored.
std::string RecordingSender(const JSONRPCRequest&, const CScript& zltm_script)
{
    g_sent.push_back(zltm_script);
    return SENT_TXID;
}

// Flattens a reply to one string: "code: message" if the error member is set, otherwise the result
// as JSON. Refusals and results can then be compared with a plain string.
std::string OnchainOutcome(const UniValue& reply)
{
    const UniValue& error{reply["error"]};
    if (!error.IsNull()) return error["code"].Write() + ": " + error["message"].GetStr();
    return reply["result"].Write();
}

class OnchainRegistryRPCTest : public RPCServerFixture
{
protected:
    ConnectFixture fixture;
    // Declared after the fixture because it is built from the fixture's chain; members are
    // constructed in declaration order and destroyed in reverse.
    LentChainman lent{fixture.chain.chainman()};

    OnchainRegistryRPCTest() : RPCServerFixture{&RegisterMinerRegistryRPCCommands, &MinerRegistryRPCCommands} {}

    void SetUp() override
    {
        RPCServerFixture::SetUp();
        SelectChainParams(ChainType::REGTEST);
        g_sent.clear();
        SetZLTMTransactionSender(&RecordingSender);
    }
    void TearDown() override
    {
        // The sender, the registry and the selected chain are process-wide. Each is put back here,
        // so a later test starts with a closed registry and no recording sender.
        SetZLTMTransactionSender(nullptr);
        g_miner_registry.reset();
        RPCServerFixture::TearDown();
        SelectChainParams(ChainType::MAIN);
    }

    void OpenRegistry() { InitMinerRegistryDB(NetDir(), /*in_memory=*/false); }
    std::string Call(const std::string& method, const std::string& params) { return OnchainOutcome(Dispatch(method, params, lent.Context())); }
    /** The result of a call that must succeed, with the chain in the request's context. */
    UniValue Sent(const std::string& method, const std::string& params)
    {
        const UniValue reply{Dispatch(method, params, lent.Context())};
        EXPECT_TRUE(reply["error"].IsNull()) << method << " " << params << ": " << reply.Write();
        return reply["result"];
    }
    // Witness and Legacy wrap the same 20-byte key hash, every byte equal to fill, in two address
    // types. Both encode for the network selected at the time of the call, so the chain must be
    // selected first.
    static std::string Witness(unsigned char fill) { return EncodeDestination(WitnessV0KeyHash{FilledKeyHash(fill)}); }
    static std::string Legacy(unsigned char fill) { return EncodeDestination(PKHash{FilledKeyHash(fill)}); }
    // Adds the quotes only and escapes nothing, so the text must not contain quotes or
    // backslashes.
    static std::string Quote(const std::string& text) { return "\"" + text + "\""; }
    /** The one payload handed to the builder since the last look, as hex. */
    std::string SentPayload()
    {
        EXPECT_EQ(g_sent.size(), 1U);
        if (g_sent.size() != 1) return {};
        const CScript script{g_sent.front()};
        g_sent.clear();
        return ToHexText(std::vector<unsigned char>(script.begin(), script.end()));
    }
};

} // namespace

TEST_F(OnchainRegistryRPCTest, EveryCommandFailsFirstWhileTheRegistryIsClosed)
{
    ASSERT_EQ(GetMinerRegistryDB(), nullptr);
    // Arguments that would fail every later check: the guard comes before any of them is read.
    const std::vector<std::pair<std::string, std::string>> calls{
        {"approveminer", R"(["x"])"},        {"revokeminer", R"(["x"])"},          {"suspendminer", R"(["x", 0])"},
        {"renewminer", R"(["x", -1])"},      {"rotateauthority", R"(["x"])"},      {"rotateauthoritypqkey", R"(["zz"])"},
    };
    for (const auto& [method, params] : calls) {
        // Once without a context and once with the chain in it: the closed registry is reported
        // either way, so the guard does not depend on the context.
        EXPECT_EQ(OnchainOutcome(Dispatch(method, params)), REGISTRY_NOT_OPEN) << method;
        EXPECT_EQ(Call(method, params), REGISTRY_NOT_OPEN) << method;
    }
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(OnchainRegistryRPCTest, MinerCommandsSendTheirScriptAndAnswerWithTheirResultObjects)
{
    OpenRegistry();
    // Fixes the clock that suspendminer compares with, so 1800000001 below is one second in the
    // future.
    const MockTimeScope time{std::chrono::seconds{1'800'000'000}};
    // Never registered locally: the command still sends.
    const std::string legacy{Legacy(0x4d)};
    const std::string hash(40, 'd');
    const std::string hash_4d{"4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d"};

    const UniValue approved{Sent("approveminer", "[" + Quote(legacy) + "]")};
    EXPECT_EQ(approved.Write(), R"({"address":")" + legacy + R"(","status":"pending_onchain","txid":")" + SENT_TXID +
                                    R"(","note":"Registry will be updated on all nodes when this tx is mined in a block."})");
    // 6a is OP_RETURN and 0x19 pushes 25 bytes: a five-byte prefix whose last byte differs per
    // command (01 here), then the 20-byte key hash.
    EXPECT_EQ(SentPayload(), "6a195a4c544d01" + hash_4d);

    // The bech32 address of the same key hash: the payload carries the same 20 bytes as for the
    // legacy form, while the reply repeats the address as given.
    const UniValue revoked{Sent("revokeminer", "[" + Quote(Witness(0x4d)) + "]")};
    EXPECT_EQ(revoked.Write(), R"({"address":")" + Witness(0x4d) + R"(","status":"pending_onchain","txid":")" + SENT_TXID +
                                   R"(","note":"Revocation will take effect on all nodes when this tx is mined."})");
    EXPECT_EQ(SentPayload(), "6a195a4c544d02" + hash_4d);

    const UniValue suspended{Sent("suspendminer", "[" + Quote(legacy) + ", 1800000001]")};
    EXPECT_EQ(suspended.Write(), R"({"address":")" + legacy + R"(","status":"pending_onchain","suspended_until":1800000001,"txid":")" + SENT_TXID + R"("})");
    // Eight more bytes make the push 33, or 0x21. The time follows the hash as a little-endian
    // 64-bit number: 1800000001 is 0x6b49d201, written 01d2496b00000000.
    EXPECT_EQ(SentPayload(), "6a215a4c544d03" + hash_4d + "01d2496b00000000");

    struct Renewal {
        std::string value;
        std::string bytes;
    };
    // The expiry is signed: -1 becomes eight ff bytes in two's complement. Zero is sent as it is,
    // and 1900000000, or 0x713fb300, is written low byte first.
    for (const Renewal& renewal : std::vector<Renewal>{{"-1", "ffffffffffffffff"}, {"0", "0000000000000000"}, {"1900000000", "00b33f7100000000"}}) {
        const UniValue renewed{Sent("renewminer", "[" + Quote(legacy) + ", " + renewal.value + "]")};
        EXPECT_EQ(renewed.Write(), R"({"address":")" + legacy + R"(","expires_at":)" + renewal.value + R"(,"txid":")" + SENT_TXID + R"("})");
        EXPECT_EQ(SentPayload(), "6a215a4c544d04" + hash_4d + renewal.bytes) << renewal.value;
    }
}

TEST_F(OnchainRegistryRPCTest, ArgumentChecksComeInTheirOrderAndSendNothing)
{
    OpenRegistry();
    const MockTimeScope time{std::chrono::seconds{1'800'000'000}};
    const std::string p2sh{EncodeDestination(ScriptHash{CScript{} << OP_TRUE})};
    // Encoded with the main network's parameters, so it is a well-formed address that does not
    // decode while regtest is selected.
    const std::string main_network{EncodeDestination(WitnessV0KeyHash{FilledKeyHash(0x4d)}, *CChainParams::Main())};
    struct Case {
        std::string method;
        std::string params;
        std::string error;
    };
    // Several rows carry two faults, and the reported one shows which check runs first: a bad
    // address with until_timestamp 1800000000 fails on the time. That value equals the mocked
    // clock, so "now" does not count as future. An address that decodes but has an unsupported
    // type gets -3, not -5.
    const std::vector<Case> cases{
        {"suspendminer", "[" + Quote(Witness(0x4d)) + ", 1800000000]", "-8: until_timestamp must be in the future"},
        {"suspendminer", R"(["not an address", 1800000000])", "-8: until_timestamp must be in the future"},
        {"suspendminer", R"(["not an address", 1800000001])", "-5: Invalid miner address"},
        {"approveminer", R"(["not an address"])", "-5: Invalid miner address"},
        {"approveminer", "[" + Quote(main_network) + "]", "-5: Invalid miner address"},
        {"revokeminer", "[" + Quote(p2sh) + "]", "-3: Miner address must be P2PKH or P2WPKH (bech32)"},
        {"renewminer", "[" + Quote(p2sh) + ", 0]", "-3: Miner address must be P2PKH or P2WPKH (bech32)"},
        {"rotateauthority", R"(["x"])", "-5: Invalid authority address"},
        {"rotateauthority", "[" + Quote(p2sh) + "]", "-3: Authority address must be P2PKH or P2WPKH (bech32)"},
        // Regtest has no post-quantum height unless an option sets one.
        {"rotateauthoritypqkey", R"(["zz"])", "-1: ZLTM_PQKEY is only recognised from ZLTMPQHeight on"},
    };
    for (const Case& c : cases) EXPECT_EQ(Call(c.method, c.params), c.error) << c.method << " " << c.params;
    EXPECT_TRUE(g_sent.empty());

    // The main network recognises rotations only from a later height than this chain's tip.
    SelectChainParams(ChainType::MAIN);
    // "x" is no address either, so this answer shows that the height is checked before the address
    // is decoded.
    EXPECT_EQ(Call("rotateauthority", R"(["x"])"), "-1: ZLTM_ROTATE is only recognised from ZLTMv2Height on");
    SelectChainParams(ChainType::REGTEST);

    // Without a sender (a node without wallet support) the builder's own first answer.
    SetZLTMTransactionSender(nullptr);
    // The address is valid and the registry open, so no earlier check can be what refuses the
    // call.
    EXPECT_EQ(Call("approveminer", "[" + Quote(Witness(0x4d)) + "]"), "-4: No wallet loader — start zeltar-qt with wallet support");
}

TEST_F(OnchainRegistryRPCTest, RotationsSendTheNewAuthorityAndTheNewPostQuantumKey)
{
    OpenRegistry();
    const UniValue rotated{Sent("rotateauthority", "[" + Quote(Legacy(0x71)) + "]")};
    // The bech32 form of the key hash, whichever form was given.
    EXPECT_EQ(rotated.Write(), R"({"new_authority":")" + Witness(0x71) + R"(","txid":")" + SENT_TXID + R"("})");
    EXPECT_EQ(SentPayload(), "6a195a4c544d05" + std::string{"7171717171717171717171717171717171717171"});

    // The option must be set before regtest is selected again: SetUp selected it without a
    // post-quantum height, and the earlier selection would still refuse the command.
    globalArgs.ForceSetOption("-testzltmpqheight", "0");
    SelectChainParams(ChainType::REGTEST);
    std::string spaced;
    // Joins the 64 byte pairs with single spaces, 191 characters in all. The command accepts the
    // spaces, and the payload below holds only the 64 bytes.
    for (int i = 0; i < 64; ++i) spaced += (i ? " " : "") + std::string{"a5"};
    const UniValue replaced{Sent("rotateauthoritypqkey", "[" + Quote(spaced) + "]")};
    EXPECT_EQ(replaced.Write(), R"({"txid":")" + SENT_TXID + R"("})");
    ASSERT_EQ(g_sent.size(), 1U);
    // One byte for the opcode, one for the push length and 69 pushed: the five-byte prefix and the
    // 64-byte key. 69 is the 0x45 in the payload.
    EXPECT_EQ(g_sent.front().size(), 71U);
    std::string key_hex;
    for (int i = 0; i < 64; ++i) key_hex += "a5";
    EXPECT_EQ(SentPayload(), "6a455a4c544d06" + key_hex);

    // One byte short (63), one byte long (65), and the right length with characters that are not
    // hex.
    for (const std::string& wrong : {std::string(126, 'a'), std::string(130, 'a'), std::string(128, 'g')}) {
        EXPECT_EQ(Call("rotateauthoritypqkey", "[" + Quote(wrong) + "]"), "-8: new_pubkey must be 64 bytes hex") << wrong.size();
    }
    EXPECT_TRUE(g_sent.empty());
}
