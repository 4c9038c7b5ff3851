// The message-signature group: its table, the outcome mapping (unknown outcomes included), a
// handler's signature against the signing unit's, a key that cannot sign, and where the decoded
// key of a signing call lives.
#include <rpc/message_signatures.h>

#include <chainparams.h>
#include <crypto/hex_base.h>
#include <common/signmessage.h>
#include <key.h>
#include <key_io.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/locked_pool.h>
#include <test/util/rpc_error.h>

#include <univalue.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

// Secret 1, compressed, on the test networks.
const std::string TEST_WIF{"cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA"};
// The secret of TEST_WIF as the 64 lower-case hex digits of its 32 bytes, for checking the decoded
// key and for searching a reply for the raw form.
const std::string TEST_SECRET_HEX{"0000000000000000000000000000000000000000000000000000000000000001"};

// DecodeSecret checks a WIF against the prefix of the selected network, so regtest has to be
// selected before TEST_WIF is decoded. The selection is process-wide, hence the return to MAIN
// after each test.
class MessageSignaturesRegtest : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }
    void TearDown() override { SelectChainParams(ChainType::MAIN); }

    /** One call of the named command of the group's table, through the command's own handler. */
    static UniValue Call(const std::string& method, const std::string& params)
    {
        for (const CRPCCommand& command : MessageSignatureRPCCommands()) {
            if (command.name != method) continue;
            JSONRPCRequest request;
            request.method = method;
            EXPECT_TRUE(request.params.Read(params)) << params;
            UniValue result;
            // The handler runs without a CRPCTable around it, so an RPC error it throws reaches
            // the test as an exception, not as an error reply.
            EXPECT_TRUE(command.handler(request, result, /*last_handler=*/true));
            return result;
        }
        ADD_FAILURE() << "no command " << method;
        return {};
    }
};

TEST(MessageSignatureCommands, TableHoldsVerifyThenSignUnderUtil)
{
    std::vector<std::string> names;
    for (const CRPCCommand& command : MessageSignatureRPCCommands()) {
        names.push_back(command.name);
        EXPECT_EQ(command.category, "util") << command.name;
    }
    // This is the order of the table itself. The help listing below has the two the other way
    // round.
    EXPECT_EQ(names, (std::vector<std::string>{"verifymessage", "signmessagewithprivkey"}));

    CRPCTable table;
    AppendMessageSignatureCommands(table);
    const std::string listing{table.helpText("", JSONRPCRequest{})};
    const size_t section{listing.find("== Util ==\n")};
    ASSERT_NE(section, std::string::npos);
    // The section runs from its heading to the next blank line. Were it the last one, find would
    // give npos and the huge count would make substr stop at the end of the listing.
    EXPECT_EQ(listing.substr(section, listing.find("\n\n", section) - section),
              "== Util ==\n"
              "signmessagewithprivkey \"privkey\" \"message\"\n"
              "verifymessage \"address\" \"signature\" \"message\"");
}

TEST(MessageSignatureCommands, EveryOutcomeMapsToItsAnswer)
{
    struct Case {
        // An int rather than the enum, so that a row can also carry a number without an
        // enumerator.
        int outcome;
        std::string expected; // the answer, or "code: message" of the error
    };
    const std::vector<Case> cases{
        {0, "-5: Invalid address"},
        {1, "-3: Address does not refer to key"},
        {2, "-3: Malformed base64 encoding"},
        {3, "false"},
        {4, "false"},
        {5, "true"},
        // Values no outcome has: never an error, never a proof.
        {6, "false"},
        {255, "false"},
        {-1, "false"},
    };
    for (const Case& c : cases) {
        const auto outcome{static_cast<SignedMessageCheck>(c.outcome)};
        UniValue answer;
        // The error is null when the call returns normally, and then answer holds the result.
        // Outcome 0 becomes "-5" + ": " + "Invalid address"; outcome 5 becomes the JSON text
        // "true".
        const UniValue error{RPCErrorOf([&] { answer = SignedMessageCheckToJSON(outcome); })};
        const std::string got{error.IsNull() ? answer.Write() : error["code"].Write() + ": " + error["message"].GetStr()};
        EXPECT_EQ(got, c.expected) << "outcome " << c.outcome;
    }
}

TEST_F(MessageSignaturesRegtest, HandlerSignsAsTheSigningUnitDoes)
{
    const CKey key{DecodeSecret(TEST_WIF)};
    ASSERT_TRUE(key.IsValid());
    // The parameters travel as JSON text, so the line break must survive escaping by Write and the
    // reading back in Call. The empty message must be signed, not refused.
    for (const std::string message : {"hello", "", "line\nbreak"}) {
        std::string expected;
        // Comparing the two texts works because signing is deterministic: the same key and message
        // give the same signature.
        ASSERT_TRUE(SignMessageWithKey(key, message, expected));
        const UniValue params{[&] {
            UniValue array{UniValue::VARR};
            array.PushBack(TEST_WIF);
            array.PushBack(message);
            return array;
        }()};
        const UniValue signature{Call("signmessagewithprivkey", params.Write())};
        EXPECT_EQ(signature.GetStr(), expected) << message;
        // A compact signature has 65 bytes; base64 turns them into 22 groups of four characters,
        // the last one padded, so 88.
        EXPECT_EQ(signature.GetStr().size(), 88U);
    }
}

TEST(MessageSignatureCommands, AKeyThatCannotSignFailsWithSignFailed)
{
    // A default-constructed CKey holds no secret. Passing it straight to SignMessageForRPC reaches
    // the signing failure without any WIF being decoded.
    const CKey invalid;
    ASSERT_FALSE(invalid.IsValid());
    EXPECT_EQ(RPCErrorText([&] { SignMessageForRPC(invalid, "hello"); }), "-5: Sign failed");
}

TEST_F(MessageSignaturesRegtest, TheDecodedKeyLivesInLockedMemoryAndLeavesNoCopy)
{
    const ScopedTestPool pool{true};
    {
        // The inner scope ends the key's life before the pool is read again, so the zero below
        // shows that its destructor gave the memory back.
        const CKey key{DecodeSecret(TEST_WIF)};
        ASSERT_TRUE(key.IsValid());
        // Exactly one 32-byte secret: a second copy left behind by the decoding would raise the
        // figure.
        EXPECT_EQ(pool.Stats().used, 32U);
        EXPECT_EQ(HexEncode(std::span{reinterpret_cast<const uint8_t*>(key.data()), key.size()}), TEST_SECRET_HEX);
    }
    EXPECT_EQ(pool.Stats().used, 0U);

    const UniValue signature{Call("signmessagewithprivkey", "[\"" + TEST_WIF + "\", \"hello\"]")};
    // The call's key is gone with the call, and its reply carries neither form of the secret.
    EXPECT_EQ(pool.Stats().used, 0U);
    // The whole reply is searched as JSON text, so a secret would be found wherever it stood in
    // the value.
    const std::string reply{signature.Write()};
    EXPECT_EQ(reply.find(TEST_WIF), std::string::npos);
    EXPECT_EQ(reply.find(TEST_SECRET_HEX), std::string::npos);
}

} // namespace
