/*
 * Runs ExternalSigner against a real child process, a small Python script that records what it was
 * given and plays back a prepared answer. A test sets up a FakeSigner, stores the reply, makes the
 * call, and then compares the returned value or error text with what is expected, along with the
 * recorded arguments and standard input. The signing tests build small PSBTs from fixed values, so
 * that results can be compared as base64 text. SplitCommand, which turns the configured command
 * into words, is tested directly and again through the arguments the script receives.
 */
#include <external_signer.h>

#include <psbt.h>
#include <span.h>
#include <streams.h>
#include <test/script/signing_test_util.h>
#include <test/util/error_text.h>
#include <test/util/file_helpers.h>
#include <univalue.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// Records its arguments and standard input beside itself, then answers with the canned reply,
// error output and exit code found there.
constexpr const char* FAKE_SIGNER{R"(#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.abspath(sys.argv[0]))
def path(name): return os.path.join(here, name)
with open(path("argv.json"), "w") as f: json.dump(sys.argv[1:], f)
with open(path("stdin.txt"), "w") as f: f.write(sys.stdin.read())
sys.stdout.write(open(path("reply.txt")).read())
sys.stdout.flush()
if os.path.exists(path("stderr.txt")): sys.stderr.write(open(path("stderr.txt")).read())
sys.exit(int(open(path("exit.txt")).read()) if os.path.exists(path("exit.txt")) else 0)
)"};

// Keeps the script and its data files in one directory, where the script looks for them by its own
// path. Reply must come before a run, since the script opens reply.txt unconditionally, while the
// exit code and error output are optional. Replies and failures stay in force until overwritten,
// and each run replaces the recorded arguments and input.
class FakeSigner
{
public:
    FakeSigner()
    {
        m_program = (m_dir.path() / "signer.py").native();
        // The script is started directly through its interpreter line, so it also needs the
        // execute permission given below.
        EXPECT_TRUE(WriteRaw(m_dir.path() / "signer.py", FAKE_SIGNER));
        ::chmod(m_program.c_str(), 0700);
    }

    const std::string& Program() const { return m_program; }
    void Reply(const std::string& reply) { EXPECT_TRUE(WriteRaw(m_dir.path() / "reply.txt", reply)); }
    // The script still prints its reply before it exits with this code, so a failing run has
    // standard output too.
    void Fail(int exit_code, const std::string& error_output)
    {
        EXPECT_TRUE(WriteRaw(m_dir.path() / "exit.txt", std::to_string(exit_code)));
        EXPECT_TRUE(WriteRaw(m_dir.path() / "stderr.txt", error_output));
    }

    /** The arguments of the last run, after the program name; none when it never ran. */
    std::optional<Words> Arguments() const
    {
        // Empty text can only mean that no run took place, because a run without arguments still
        // records "[]".
        const std::string text{ReadRaw(m_dir.path() / "argv.json")};
        if (text.empty()) return std::nullopt;
        UniValue parsed;
        EXPECT_TRUE(parsed.Read(text));
        Words words;
        for (const UniValue& word : parsed.GetValues()) words.push_back(word.GetStr());
        return words;
    }
    // An empty result does not tell a run without input from no run at all, so the tests check
    // Arguments as well.
    std::string Input() const { return ReadRaw(m_dir.path() / "stdin.txt"); }

private:
    TempDir m_dir;
    std::string m_program;
};

// As text the fingerprint is "00aabbcc"; its leading zero byte makes a dropped zero visible. The
// high bit marks a hardened step and 0x54 is 84, so the path reads 84h/1h/0h/0/0.
const KeyOrigin DEVICE{{0x00, 0xaa, 0xbb, 0xcc}, {0x80000054, 0x80000001, 0x80000000, 0, 0}};
const KeyOrigin OTHER_DEVICE{{0x11, 0x22, 0x33, 0x44}, {0}};

/** One input and one output; the input names key_origin in one kind of key path, the output OTHER_DEVICE. */
PartiallySignedTransaction TwoRecordPsbt(bool taproot_input, CAmount output_value = 50'000)
{
    CMutableTransaction tx;
    // Tests compare separately built PSBTs byte for byte, so everything put in here has to be the
    // same on each call.
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(*uint256::FromPaddedHex("5e")), 3});
    tx.vout.emplace_back(output_value, CScript{} << OP_TRUE);
    PartiallySignedTransaction psbt{tx};
    // Only one of the two maps is filled, so a match found through it cannot have come from the
    // other.
    if (taproot_input) {
        psbt.inputs[0].tap_key_paths.emplace(XOnlyPubKey{FixedKey(1).GetPubKey()}, std::pair{std::set<uint256>{}, DEVICE});
    } else {
        psbt.inputs[0].hd_keypaths.emplace(FixedKey(1).GetPubKey(), DEVICE);
    }
    // The output carries a fingerprint no input has, which lets a test prove that outputs are not
    // searched.
    psbt.outputs[0].hd_keypaths.emplace(FixedKey(2).GetPubKey(), OTHER_DEVICE);
    return psbt;
}

std::string Base64Of(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.Serialize(stream);
    return Base64Encode(MakeUCharSpan(stream));
}

/** The same transaction with more filled in, as a device's answer would have. */
PartiallySignedTransaction Signed(PartiallySignedTransaction psbt)
{
    // This is input data kept beside the unsigned transaction, so the serialized PSBT changes
    // while the transaction it describes does not.
    psbt.inputs[0].witness_utxo = CTxOut{60'000, CScript{} << OP_TRUE};
    return psbt;
}

// Keeps the list's order, so comparisons also check the order in which devices were appended.
std::vector<std::string> Fingerprints(const std::vector<ExternalSigner>& signers)
{
    std::vector<std::string> out;
    for (const auto& s : signers) out.push_back(s.m_fingerprint);
    return out;
}

TEST(SplitCommand, SplitsAtEverySeparatorWithoutQuoting)
{
    // The number of words is the number of separators plus one: "prog  --x " has three blanks and
    // gives four words, two of them empty. Quotes and backslashes are ordinary characters.
    const struct {
        std::string text;
        Words words;
    } cases[]{
        {"prog  --x ", {"prog", "", "--x", ""}},
        {"", {""}},
        {"a\tb", {"a", "b"}},
        {"\"my prog\" a\\ b", {"\"my", "prog\"", "a\\", "b"}},
        {" ", {"", ""}},
        {"single", {"single"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommand(c.text, " \t"), c.words) << c.text;
    // Without separators the text stays whole.
    EXPECT_EQ(SplitCommand("a b", ""), Words{"a b"});
}

TEST(ExternalSigner, EnumerateRepliesAndFaults)
{
    const struct {
        std::string reply;
        std::string error; // "no exception" when it succeeds
        // What the list holds afterwards, also when the call threw.
        std::vector<std::string> fingerprints;
    } cases[]{
        {"[]", "no exception", {}},
        {R"([{"fingerprint":"aa","model":"one"},{"fingerprint":"bb"}])", "no exception", {"aa", "bb"}},
        {R"({"fingerprint":"aa"})", "'%s' received invalid response, expected array of signers", {}},
        {R"("aa")", "'%s' received invalid response, expected array of signers", {}},
        {R"([{"error":"boom"}])", "'%s' error: boom", {}},
        {R"([{"error":1,"fingerprint":"aa"}])", "'%s' error", {}},
        {R"([{"error":null,"fingerprint":"aa"}])", "no exception", {"aa"}},
        {R"([{"model":"m"}])", "'%s' received invalid response, missing signer fingerprint", {}},
        {R"([{"fingerprint":null}])", "'%s' received invalid response, missing signer fingerprint", {}},
        {R"([7])", "'%s' received invalid response, missing signer fingerprint", {}},
        {R"([{"fingerprint":1}])", "JSON value of type number is not of expected type string", {}},
        // A repeated device ends the list: the new third one is not read.
        {R"([{"fingerprint":"aa"},{"fingerprint":"aa"},{"fingerprint":"cc"}])", "no exception", {"aa"}},
        // Records appended before a fault stay.
        {R"([{"fingerprint":"aa"},{"error":"late"}])", "'%s' error: late", {"aa"}},
    };
    FakeSigner signer;
    // The unsplit text is what the errors quote.
    const std::string command{signer.Program() + "  --x "};
    for (const auto& c : cases) {
        signer.Reply(c.reply);
        std::vector<ExternalSigner> signers;
        // A fault throws out of the lambda before the inner check is evaluated, so that check only
        // concerns replies that are accepted.
        const std::string error{ErrorText([&] { EXPECT_TRUE(ExternalSigner::Enumerate(command, signers, "regtest")); })};
        std::string expected{c.error};
        // The JSON type error and "no exception" have no placeholder and are compared as they
        // stand.
        if (const size_t at{expected.find("%s")}; at != std::string::npos) expected.replace(at, 2, command);
        EXPECT_EQ(error, expected) << c.reply;
        EXPECT_EQ(Fingerprints(signers), c.fingerprints) << c.reply;
    }
}

TEST(ExternalSigner, EnumerateFillsRecordsAndStopsAtAKnownDevice)
{
    FakeSigner signer;
    signer.Reply(R"([{"fingerprint":"cc","model":""},{"fingerprint":"dd","model":"Nano"},{"fingerprint":"bb"},{"fingerprint":"ee"}])");
    // The list already knows "bb". From the reply, "cc" and "dd" are appended, "bb" ends the
    // reading, and "ee" is never reached. The old entry keeps its place and its name.
    std::vector<ExternalSigner> signers{ExternalSigner{{"old"}, "main", "bb", "kept"}};
    const std::string command{signer.Program() + " --x"};
    EXPECT_TRUE(ExternalSigner::Enumerate(command, signers, "testnet4"));

    ASSERT_EQ(Fingerprints(signers), (std::vector<std::string>{"bb", "cc", "dd"}));
    EXPECT_EQ(signers[0].m_name, "kept");
    EXPECT_EQ(signers[1].m_name, "");
    EXPECT_EQ(signers[2].m_name, "Nano");
    // The stored command is the split form, without the "enumerate" word that was added for the
    // run.
    EXPECT_EQ(signers[2].m_command, (Words{signer.Program(), "--x"}));
    EXPECT_EQ(signers[2].m_chain, "testnet4");
    EXPECT_EQ(signers[2].NetworkArg(), (Words{"--chain", "testnet4"}));
}

TEST(ExternalSigner, CommandLinesAndInput)
{
    FakeSigner signer;
    signer.Reply("[]");
    std::vector<ExternalSigner> none;
    // The doubled and the trailing blank become empty words, and the program receives them as
    // empty arguments. Neither a fingerprint nor a chain is passed when enumerating.
    ExternalSigner::Enumerate(signer.Program() + "  --x ", none, "regtest");
    EXPECT_EQ(signer.Arguments(), (Words{"", "--x", "", "enumerate"}));
    EXPECT_EQ(signer.Input(), "");

    const ExternalSigner device{{signer.Program(), "--x"}, "signet", "00aabbcc", "dev"};
    // Whatever the program answers comes back unchecked.
    signer.Reply(R"({"address":"not what the wallet expects","extra":[1]})");
    const UniValue shown{device.DisplayAddress("wpkh([00aabbcc/84h/1h/0h]xpub/0/*)")};
    EXPECT_EQ(shown.Write(), R"({"address":"not what the wallet expects","extra":[1]})");
    EXPECT_EQ(signer.Arguments(), (Words{"--x", "--fingerprint", "00aabbcc", "--chain", "signet", "displayaddress", "--desc", "wpkh([00aabbcc/84h/1h/0h]xpub/0/*)"}));
    EXPECT_EQ(signer.Input(), "");

    signer.Reply(R"("no descriptors here")");
    // The reply need not be an object, and the account number is handed on without a range check,
    // here as "-1".
    EXPECT_EQ(device.GetDescriptors(-1).Write(), R"("no descriptors here")");
    EXPECT_EQ(signer.Arguments(), (Words{"--x", "--fingerprint", "00aabbcc", "--chain", "signet", "getdescriptors", "--account", "-1"}));
    EXPECT_EQ(signer.Input(), "");
}

TEST(ExternalSigner, RunnerFailuresPassThrough)
{
    FakeSigner signer;
    const ExternalSigner device{{signer.Program(), "--x"}, "main", "00aabbcc", ""};

    signer.Reply("{}");
    // The reply is valid JSON, yet the exit code decides: the call throws, and its message quotes
    // the command line and only the first line of the error output.
    signer.Fail(2, "first problem\nsecond problem\n");
    EXPECT_EQ(ErrorText([&] { device.GetDescriptors(0); }),
              "RunCommandParseJSON error: process(" + signer.Program() + " --x --fingerprint 00aabbcc --chain main getdescriptors --account 0) returned 2: first problem\n");
    std::vector<ExternalSigner> signers;
    EXPECT_EQ(ErrorText([&] { ExternalSigner::Enumerate(signer.Program(), signers, "main"); }),
              "RunCommandParseJSON error: process(" + signer.Program() + " enumerate) returned 2: first problem\n");

    FakeSigner pretty;
    // Only the first line of the output is parsed, so a reply spread over several lines fails at
    // its lone opening brace.
    pretty.Reply("{\n  \"address\": \"x\"\n}\n");
    const ExternalSigner pretty_device{{pretty.Program()}, "main", "00aabbcc", ""};
    EXPECT_EQ(ErrorText([&] { pretty_device.DisplayAddress("d"); }), "Unable to parse JSON: {");

    const std::string missing{ErrorText([&] { ExternalSigner::Enumerate("/nonexistent/zeltar-signer", signers, "main"); })};
    // Only the start is compared, because the rest of the message gives the system's reason.
    EXPECT_EQ(missing.rfind("CreateProcess failed: ", 0), 0U) << missing;
    // Neither of the two failed enumerations has added an entry.
    EXPECT_TRUE(signers.empty());
}

TEST(ExternalSigner, SignTransactionMatchesInputsAndChecksTheReply)
{
    const PartiallySignedTransaction plain{TwoRecordPsbt(false)};
    const PartiallySignedTransaction taproot{TwoRecordPsbt(true)};
    const std::string plain_signed{Base64Of(Signed(plain))};
    const std::string no_match{" does not match any of the inputs:\n" + Base64Of(plain)};
    // Fingerprints match regardless of letter case, so "00AABBCC" finds the device, but a missing
    // zero or a "0x" prefix does not. A string under "error" is returned as the error, whereas a
    // number there is ignored and the PSBT beside it is accepted.
    const struct {
        const char* name;
        std::string fingerprint;
        // Refers to the locals above, which must outlive the table.
        const PartiallySignedTransaction& psbt;
        std::string reply; //!< empty: the program must never start
        std::string error; //!< empty: succeeds and psbt becomes the reply's
    } cases[]{
        {"seven digits", "0aabbcc", plain, "", "Signer fingerprint 0aabbcc" + no_match},
        {"hex prefix", "0x00aabbcc", plain, "", "Signer fingerprint 0x00aabbcc" + no_match},
        {"output only", "11223344", plain, "", "Signer fingerprint 11223344" + no_match},
        {"key path", "00aabbcc", plain, R"({"psbt":")" + plain_signed + R"("})", ""},
        {"taproot key path only", "00AABBCC", taproot, R"({"psbt":")" + Base64Of(Signed(taproot)) + R"("})", ""},
        {"string error", "00aabbcc", plain, R"({"error":"denied on device","psbt":")" + plain_signed + R"("})", "denied on device"},
        {"numeric error", "00aabbcc", plain, R"({"error":1,"psbt":")" + plain_signed + R"("})", ""},
        {"no psbt", "00aabbcc", plain, R"({"signed":true})", "Unexpected result from signer"},
        {"psbt not a string", "00aabbcc", plain, R"({"psbt":1})", "Unexpected result from signer"},
        {"bad base64", "00aabbcc", plain, R"({"psbt":"!"})", "TX decode failed invalid base64"},
        {"another transaction", "00aabbcc", plain, R"({"psbt":")" + Base64Of(Signed(TwoRecordPsbt(false, 49'000))) + R"("})",
         "Signer returned a PSBT for a different transaction"},
    };
    for (const auto& c : cases) {
        // A new signer for each case, since a record left by an earlier run would hide that the
        // program was not started.
        FakeSigner signer;
        if (!c.reply.empty()) signer.Reply(c.reply);
        const ExternalSigner device{{signer.Program(), "--x"}, "regtest", c.fingerprint, "dev"};
        PartiallySignedTransaction psbt{c.psbt};
        std::string error;
        // These failures come back as false with a text in error; they are not thrown.
        EXPECT_EQ(device.SignTransaction(psbt, error), c.error.empty()) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        if (c.reply.empty()) {
            EXPECT_EQ(signer.Arguments(), std::nullopt) << c.name;
        } else {
            // The fingerprint is passed on as configured, upper case included.
            EXPECT_EQ(signer.Arguments(), (Words{"--x", "--stdin", "--fingerprint", c.fingerprint, "--chain", "regtest"})) << c.name;
            // The PSBT travels through standard input, with no newline after it, and does not
            // appear among the arguments.
            EXPECT_EQ(signer.Input(), "signtx " + Base64Of(c.psbt)) << c.name;
        }
        // Replaced as a whole on success, untouched otherwise.
        EXPECT_EQ(Base64Of(psbt), Base64Of(c.error.empty() ? Signed(c.psbt) : c.psbt)) << c.name;
    }
}

TEST(ExternalSigner, SignTransactionPassesRunnerFailuresThrough)
{
    FakeSigner signer;
    signer.Reply("{}");
    signer.Fail(2, "no device\nsecond line\n");
    const ExternalSigner device{{signer.Program()}, "main", "00aabbcc", ""};
    PartiallySignedTransaction psbt{TwoRecordPsbt(false)};
    std::string error;
    // A failing process throws here too, unlike an "error" in the reply, and the caller's PSBT
    // keeps its contents.
    EXPECT_EQ(ErrorText([&] { device.SignTransaction(psbt, error); }),
              "RunCommandParseJSON error: process(" + signer.Program() + " --stdin --fingerprint 00aabbcc --chain main) returned 2: no device\n");
    EXPECT_EQ(Base64Of(psbt), Base64Of(TwoRecordPsbt(false)));
}

} // namespace
