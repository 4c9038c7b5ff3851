// Errors never echo the text of an argument marked secret: the labels of the texts found in the
// parameters, the hiding of a message, and both through a method's request handling.
#include <rpc/secret_arguments.h>

#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <rpc/output_script.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <random.h>
#include <rpc/util.h>

#include <crypto/hex_base.h>
#include <univalue.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.Read(text)) << text;
    return value;
}

RPCArg Secret(const std::string& name) { return {name, RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "", RPCArgOptions{.secret = true}}; }
RPCArg Plain(const std::string& name) { return {name, RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, ""}; }

/** The arguments of a funding call: a transaction, then options whose solving data holds descriptors. */
const std::vector<RPCArg> FUNDING{
    Plain("hexstring"),
    {"options", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
     {{"solving_data", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
       {{"descriptors", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "", {Secret("descriptor")}}}},
      Plain("change_type")}},
};
/** The arguments of a scan: an action, then descriptors given as texts or as objects. */
const std::vector<RPCArg> SCAN{
    Plain("action"),
    {"scanobjects", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "",
     {Secret(""), {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "", {Secret("desc"), {"range", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, ""}}}}},
};

const std::string KEY(52, 'K');
const std::string PRIVATE{"wpkh(" + KEY + ")"};
const std::string HARDENED{"wpkh(" + KEY + "/0'/1')"};

TEST(SecretArguments, EchoesAreReplacedByTheArgumentAndItsPosition)
{
    const std::string descriptors{"\"addr(x)\", \"" + PRIVATE + "\""};
    const std::string funding{R"(["0200", {"change_type": "bech32", "solving_data": {"descriptors": [)" + descriptors + "]}}]"};
    const std::string nested{"<argument 2 (options.solving_data.descriptors[1]), hidden>"};
    struct Case {
        std::string what;
        std::vector<RPCArg> args;
        std::string params;
        std::string message;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"a descriptor quoted whole, deep in the options", FUNDING, funding,
         "Unable to parse descriptor '" + PRIVATE + "': Missing checksum", "Unable to parse descriptor " + nested + ": Missing checksum"},
        {"its key quoted by the parser, quoted again", FUNDING, funding, "Unable to parse descriptor '" + PRIVATE + "': wpkh(): key '" + KEY + "' is not valid",
         "Unable to parse descriptor " + nested + ": wpkh(): key " + nested + " is not valid"},
        {"quotes inside the descriptor", SCAN, R"(["start", [")" + HARDENED + "\"]]", "Invalid descriptor '" + HARDENED + "'",
         "Invalid descriptor <argument 2 (scanobjects[0]), hidden>"},
        {"an element given as an object", SCAN, R"j(["start", ["addr(x)", {"desc": ")j" + PRIVATE + R"j(", "range": 5}]])j",
         "Cannot derive script without private keys: '" + PRIVATE + "'", "Cannot derive script without private keys: <argument 2 (scanobjects[1].desc), hidden>"},
        {"unquoted", FUNDING, funding, "Unable to use " + PRIVATE + " here", "Unable to use " + nested + " here"},
        {"a short secret quoted whole", {Secret("passphrase")}, R"(["ab"])", "Passphrase 'ab' is too short", "Passphrase <argument 1 (passphrase), hidden> is too short"},
        // A checksum, a step, a function name tell nothing of the key; the non-secret change type is the caller's to see.
        {"a short part quoted", FUNDING, funding, "Provided checksum 'KKKKKKKK' does not match", ""},
        {"a short secret unquoted", {Secret("passphrase")}, R"(["ab"])", "about abc", ""},
        // Hidden there, the placeholder would tell the secret: the message is known word for word.
        {"a secret that is a word of the message", {Secret("passphrase")}, R"(["incorrect"])",
         "Error: The wallet passphrase entered was incorrect.", ""},
        {"the text of a plain argument", FUNDING, funding, "Unknown change type 'bech32'", ""},
        {"a secret argument not given", FUNDING, R"(["0200"])", "Unable to parse descriptor '" + PRIVATE + "'", ""},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> hidden{HideSecretArgumentTexts(c.message, FindSecretArgumentTexts(c.args, Json(c.params)))};
        EXPECT_EQ(hidden.value_or(""), c.expected) << c.what;
    }
}

/** A method taking a secret whose handler fails with the given error. */
RPCMethod FailingMethod(std::vector<RPCArg> args, std::function<void(const std::string&)> fail)
{
    return RPCMethod{"failing", "", std::move(args), RPCResult{RPCResult::Type::NULL_VALUE, "", ""}, RPCExamples{""},
                     [fail](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         fail(request.params[0].GetStr());
                         return UniValue{};
                     }};
}

std::string ErrorOf(const RPCMethod& method, const std::string& params)
{
    JSONRPCRequest request;
    request.params = Json(params);
    try {
        method.HandleRequest(request);
    } catch (const UniValue& error) {
        return error["code"].Write() + ": " + error["message"].GetStr();
    } catch (const std::runtime_error& e) {
        return std::string{"exception: "} + e.what();
    }
    return "no error";
}

TEST(SecretArguments, RequestHandlingHidesEveryKindOfError)
{
    const std::string params{"[\"" + PRIVATE + "\"]"};
    const std::string hidden{"<argument 1 (descriptor), hidden>"};
    const auto as_object{[](const std::string& text) { throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Unable to parse descriptor '" + text + "'"); }};
    const auto as_exception{[](const std::string& text) { throw std::runtime_error{"Unable to parse descriptor '" + text + "'"}; }};
    EXPECT_EQ(ErrorOf(FailingMethod({Secret("descriptor")}, as_object), params), "-8: Unable to parse descriptor " + hidden);
    // The server would answer -1 with the exception's text.
    EXPECT_EQ(ErrorOf(FailingMethod({Secret("descriptor")}, as_exception), params), "-1: Unable to parse descriptor " + hidden);
    // Nothing secret: the error passes as it was thrown.
    EXPECT_EQ(ErrorOf(FailingMethod({Plain("descriptor")}, as_object), params), "-8: Unable to parse descriptor '" + PRIVATE + "'");
    EXPECT_EQ(ErrorOf(FailingMethod({Plain("descriptor")}, as_exception), params), "exception: Unable to parse descriptor '" + PRIVATE + "'");
}

/** The error getdescriptorinfo answers for the descriptor, or "" when it answers none. */
std::string DescriptorInfoError(const std::string& descriptor)
{
    int served{0};
    std::string error;
    for (const CRPCCommand& command : OutputScriptRPCCommands()) {
        if (command.name != "getdescriptorinfo") continue;
        ++served;
        JSONRPCRequest request;
        request.method = command.name;
        request.params = UniValue{UniValue::VARR};
        request.params.PushBack(descriptor);
        UniValue result;
        try {
            command.handler(request, result, /*last_handler=*/true);
        } catch (const UniValue& thrown) {
            error = thrown["message"].GetStr();
        }
    }
    EXPECT_EQ(served, 1);
    return error;
}

TEST(SecretArguments, DescriptorCommandsKeepAMistypedPrivateKeyOutOfTheirErrors)
{
    SelectChainParams(ChainType::REGTEST);
    CKey key;
    key.MakeNewKey(/*compressed=*/true);
    std::string mistyped{EncodeSecret(key)};
    mistyped.back() = mistyped.back() == 'a' ? 'b' : 'a';
    EXPECT_EQ(DescriptorInfoError("wpkh(" + mistyped + ")"), "wpkh(): key <argument 1 (descriptor), hidden> is not valid");
    // A private key pasted as raw hex reads, one time in two, as an x-only public key.
    CKey raw;
    do {
        raw.MakeNewKey(/*compressed=*/true);
    } while (!XOnlyPubKey{std::span<const unsigned char>{UCharCast(raw.begin()), 32}}.IsFullyValid());
    const std::string raw_hex{HexEncode(std::span<const unsigned char>{UCharCast(raw.begin()), 32})};
    EXPECT_EQ(DescriptorInfoError("wpkh(" + raw_hex + ")"), "wpkh(): Pubkey <argument 1 (descriptor), hidden> is invalid");
    EXPECT_EQ(DescriptorInfoError("tr(" + raw_hex + "/0/*)"), "tr(): key <argument 1 (descriptor), hidden> is not valid");
    SelectChainParams(ChainType::MAIN);
}

// A descriptor's public key quoted by an error stays readable, whatever network it is for; its
// private keys, also mistyped, stay hidden.
TEST(SecretArguments, APublicKeyInADescriptorErrorIsNotHidden)
{
    SelectChainParams(ChainType::REGTEST);
    CExtKey master;
    const std::vector<std::byte> seed(32, std::byte{7});
    master.SetSeed(seed);
    const std::string xprv{EncodeExtKey(master)};
    const std::string xpub{EncodeExtPubKey(master.Neuter())};
    CKey key;
    key.MakeNewKey(/*compressed=*/true);
    const std::string wif{EncodeSecret(key)};
    const std::string hex_pubkey{HexEncode(std::span<const unsigned char>{key.GetPubKey().data(), key.GetPubKey().size()})};
    std::string mistyped_xprv{xprv};
    mistyped_xprv.back() = mistyped_xprv.back() == 'a' ? 'b' : 'a';
    const std::string hidden{"<argument 1 (descriptor), hidden>"};
    struct Case {
        std::string key;
        bool shown;
    };
    const std::vector<Case> cases{
        {xpub + "/0/*", true},
        {"[d34db33f/84'/1'/0']" + xpub + "/1/<0;1>/*", true},
        {hex_pubkey, true},
        // Where an error quotes it, an x-only key is no different from a raw private key.
        {HexEncode(std::span<const unsigned char>{key.GetPubKey().data() + 1, 32}), false},
        {xprv + "/0/*", false},
        {mistyped_xprv, false},
        {wif, false},
        {"[d34db33f/84'/1'/0']" + wif, false},
        // An origin holds a fingerprint and steps, never a key.
        {"[" + wif + "]" + xpub + "/0/*", false},
    };
    for (const Case& c : cases) {
        const std::string descriptor{"wsh(multi(1," + c.key + ",ffff))"};
        const std::string message{"Unable to parse descriptor '" + descriptor + "': key '" + c.key + "' is not valid"};
        const std::optional<std::string> out{HideSecretArgumentTexts(message, FindSecretArgumentTexts({Secret("descriptor")}, Json("[\"" + descriptor + "\"]")))};
        ASSERT_TRUE(out) << c.key;
        EXPECT_EQ(*out, "Unable to parse descriptor " + hidden + ": key " + (c.shown ? "'" + c.key + "'" : hidden) + " is not valid") << c.key;
    }
    // A part of a secret that is no descriptor (a hex blob) stays hidden even where it reads as a key.
    const std::string blob{hex_pubkey + "00ff"};
    const std::optional<std::string> out{HideSecretArgumentTexts("bad blob part '" + hex_pubkey + "'", FindSecretArgumentTexts({Secret("blob")}, Json("[\"" + blob + "\"]")))};
    EXPECT_EQ(out.value_or(""), "bad blob part <argument 1 (blob), hidden>");
    SelectChainParams(ChainType::MAIN);
}

// A repetitive key of millions of characters, quoted back: searching the descriptor once per trial
// length, or comparing at every place, took minutes and held a worker meanwhile.
TEST(SecretArguments, AHugeRepetitiveSecretIsHiddenInOnePass)
{
    const std::string run(2'000'000, 'a');
    EXPECT_EQ(DescriptorInfoError("wsh(multi(1," + run + "," + run + "))"), "Multi: Pubkey <argument 1 (descriptor), hidden> is invalid");
    // The same shape with a quote inside the echo and the secret's own text unquoted beside it.
    const std::string key{run + "'" + run};
    const std::vector<SecretArgumentText> secrets{{"x(" + key + ")", "argument 1 (descriptor)"}};
    EXPECT_EQ(HideSecretArgumentTexts("key '" + key + "' in x(" + key + ") here", secrets).value_or(""),
              "key <argument 1 (descriptor), hidden> in <argument 1 (descriptor), hidden> here");

    // Many quoted spans that start like the secret and hide nothing: each would take a pass over
    // the secret. The rest of the message is hidden whole once that work outgrows the lengths.
    std::string quotes;
    for (int i{0}; i < 100'000; ++i) quotes += "'" + std::string(16, 'a') + "b";
    const std::string hidden{HideSecretArgumentTexts(quotes, secrets).value_or("")};
    const std::string placeholder{"<argument 1 (descriptor), hidden>"};
    ASSERT_TRUE(hidden.ends_with(placeholder));
    EXPECT_TRUE(quotes.starts_with(hidden.substr(0, hidden.size() - placeholder.size())));
    EXPECT_LT(hidden.size(), quotes.size());
}

} // namespace

namespace {
/** The hiding done the plain way, by trying every length and place: slow, but plainly right. */
std::optional<std::string> HiddenByTrial(std::string_view message, const std::vector<SecretArgumentText>& secrets)
{
    const auto holder{[&](std::string_view part) -> const SecretArgumentText* {
        for (const SecretArgumentText& secret : secrets) {
            if (secret.text.find(part) != std::string::npos) return &secret;
        }
        return nullptr;
    }};
    std::string hidden;
    bool changed{false};
    for (size_t pos{0}; pos < message.size();) {
        const SecretArgumentText* secret{nullptr};
        size_t next{pos};
        if (message[pos] == '\'') {
            size_t held{0};
            while (pos + 1 + held < message.size() && holder(message.substr(pos + 1, held + 1))) ++held;
            const size_t end{message.rfind('\'', pos + 1 + held)};
            if (end != std::string_view::npos && end > pos + 1) {
                const std::string_view span{message.substr(pos + 1, end - pos - 1)};
                for (const SecretArgumentText& candidate : secrets) {
                    if (!secret && candidate.text == span) secret = &candidate;
                }
                if (!secret && span.size() >= 16) secret = holder(span);
                next = end + 1;
            }
        }
        for (size_t i{0}; !secret && i < secrets.size(); ++i) {
            if (secrets[i].text.size() >= 16 && message.substr(pos).starts_with(secrets[i].text)) {
                secret = &secrets[i];
                next = pos + secrets[i].text.size();
            }
        }
        if (secret) {
            hidden += "<" + secret->label + ", hidden>";
            changed = true;
            pos = next;
        } else {
            hidden += message[pos++];
        }
    }
    if (!changed) return std::nullopt;
    return hidden;
}
} // namespace

// Random messages over a small alphabet, so that secrets overlap, repeat and share borders with
// the message, built from whole secrets, their parts, quotes and noise: the linear hiding must
// answer exactly as the plain search does.
TEST(SecretArguments, HidingAgreesWithAPlainSearchOnRandomTexts)
{
    FastRandomContext rng{/*deterministic=*/true};
    const auto text{[&](size_t size) {
        std::string out;
        for (size_t i{0}; i < size; ++i) out += "ab'"[rng.Below<size_t>((rng.Bits(1) == 1) ? 2 : 3)];
        return out;
    }};
    int differences{0};
    for (int round{0}; round < 20'000 && differences < 5; ++round) {
        std::vector<SecretArgumentText> secrets;
        const size_t count{1 + rng.Below<size_t>(3)};
        for (size_t i{0}; i < count; ++i) secrets.push_back({.text = text(1 + rng.Below<size_t>(40)), .label = "argument " + std::to_string(i + 1)});
        std::string message;
        for (size_t piece{rng.Below<size_t>(8)}; piece > 0; --piece) {
            const std::string& secret{secrets[rng.Below<size_t>(secrets.size())].text};
            switch (rng.Below<size_t>(4)) {
            case 0: message += text(rng.Below<size_t>(6)); break;
            case 1: message += secret; break;
            case 2: message += "'" + secret + "'"; break;
            default: {
                const size_t start{rng.Below<size_t>(secret.size())};
                message += "'" + secret.substr(start, 1 + rng.Below<size_t>(secret.size() - start)) + ((rng.Bits(1) == 1) ? "'" : "");
            }
            }
        }
        const auto expected{HiddenByTrial(message, secrets)};
        const auto hidden{HideSecretArgumentTexts(message, secrets)};
        if (hidden != expected) {
            ++differences;
            ADD_FAILURE() << "message \"" << message << "\", first secret \"" << secrets[0].text << "\" of " << secrets.size()
                          << ": \"" << hidden.value_or("(none)") << "\", expected \"" << expected.value_or("(none)") << "\"";
        }
    }
}
