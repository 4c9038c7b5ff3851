/*
 * Tests -getinfo from request to printed report. The handler sends four calls as one batch,
 * matches the answers by id and merges them into a single summary object; FormatGetinfoText then
 * replaces that object with the report text. The constants and the two builders below make up
 * batch replies, while later tests give the formatter small hand-written results to reach single
 * lines. Colour depends on the global -color option, so the fixture clears the global arguments
 * around each test.
 */
#include <cli/getinfo.h>

#include <common/args.h>
#include <test/util/json_text.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Two networks share proxy P, one has Q and one has none, which covers grouping and omission on
// the Proxies line.
const std::string NETWORK_RESULT{
    R"({"warnings":"","relayfee":0.00000100,"connections":3,"connections_in":1,"connections_out":2,"timeoffset":0,"version":310000,)"
    R"("networks":[{"name":"ipv4","proxy":"P"},{"name":"ipv6","proxy":"P"},{"name":"onion","proxy":"Q"},{"name":"i2p","proxy":""}]})"};
// Members are in a different order from the summary's, so the expected output shows that the
// handler sets the order itself.
const std::string CHAIN_RESULT{R"({"difficulty":4.656542373906925e-10,"verificationprogress":1,"headers":7,"blocks":5,"chain":"regtest"})"};
const std::string WALLET_RESULT{R"({"walletname":"","keypoolsize":1000})"};
const std::string BALANCES_RESULT{R"({"mine":{"trusted":12.50000000,"untrusted_pending":0}})"};

// Builds one member of a batch reply. The id says which request it answers: 0 network, 1 chain, 2
// wallet, 3 balances.
std::string Answer(int id, const std::string& result) { return R"({"id":)" + std::to_string(id) + R"(,"error":null,"result":)" + result + "}"; }
std::string Failure(int id, int code) { return R"({"id":)" + std::to_string(id) + R"(,"result":null,"error":{"code":)" + std::to_string(code) + R"(,"message":"m"}})"; }

class Getinfo : public testing::Test
{
protected:
    // Reset before as well as after, so that options left by another test cannot change the
    // report.
    void SetUp() override { globalArgs.ResetAll(); }
    void TearDown() override { globalArgs.ResetAll(); }

    /** The report of a batch reply, coloured as -color says. */
    std::string Report(const std::string& batch)
    {
        GetinfoRequestHandler handler;
        UniValue result{handler.HandleReply(Json(batch))["result"]};
        // Works in place: the object in result becomes a string, which is what GetStr reads next.
        FormatGetinfoText(result);
        return result.GetStr();
    }
};

TEST_F(Getinfo, BatchOfFourWithNullParamsAndNoArguments)
{
    GetinfoRequestHandler handler;
    // The ids follow the order of the calls, and the handler relies on them when it sorts the
    // answers.
    EXPECT_EQ(handler.BuildRequest("", {}).Write(),
              R"([{"method":"getnetworkinfo","params":null,"id":0,"jsonrpc":"2.0"},)"
              R"({"method":"getblockchaininfo","params":null,"id":1,"jsonrpc":"2.0"},)"
              R"({"method":"getwalletinfo","params":null,"id":2,"jsonrpc":"2.0"},)"
              R"({"method":"getbalances","params":null,"id":3,"jsonrpc":"2.0"}])");
    try {
        handler.BuildRequest("", {"x"});
        ADD_FAILURE() << "arguments accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "-getinfo takes no arguments");
    }
}

TEST_F(Getinfo, AssemblesTheSummaryInItsOwnOrderWhateverTheReplyOrder)
{
    GetinfoRequestHandler handler;
    // Answers arrive as 3, 1, 0, 2 to prove that position in the batch does not matter.
    const UniValue reply{handler.HandleReply(Json("[" + Answer(3, BALANCES_RESULT) + "," + Answer(1, CHAIN_RESULT) + "," +
                                                  Answer(0, NETWORK_RESULT) + "," + Answer(2, WALLET_RESULT) + "]"))};
    // has_wallet occurs in no answer; it is added because the wallet call succeeded. The balance
    // is the trusted amount under mine, and the numbers keep their spelling, such as 12.50000000.
    EXPECT_EQ(reply.Write(),
              R"({"jsonrpc":"2.0","result":{"version":310000,"blocks":5,"headers":7,"verificationprogress":1,"timeoffset":0,)"
              R"("connections":{"in":1,"out":2,"total":3},)"
              R"("networks":[{"name":"ipv4","proxy":"P"},{"name":"ipv6","proxy":"P"},{"name":"onion","proxy":"Q"},{"name":"i2p","proxy":""}],)"
              R"("difficulty":4.656542373906925e-10,"chain":"regtest","has_wallet":true,"keypoolsize":1000,"walletname":"",)"
              R"("balance":12.50000000,"relayfee":0.00000100,"warnings":""},"id":1})");
}

TEST_F(Getinfo, OnlyNetworkAndChainErrorsFailTheReport)
{
    // Uses a new handler for each batch, so no case can depend on an earlier one.
    const auto reply_of{[](const std::string& batch) {
        GetinfoRequestHandler handler;
        return handler.HandleReply(Json(batch));
    }};
    // The network answer's error wins, also when the chain answer failed too.
    EXPECT_EQ(reply_of("[" + Failure(1, -1) + "," + Failure(0, -32601) + "]").Write(),
              R"({"id":0,"result":null,"error":{"code":-32601,"message":"m"}})");
    EXPECT_EQ(reply_of("[" + Answer(0, NETWORK_RESULT) + "," + Failure(1, -28) + "]")["error"]["code"].GetInt<int>(), -28);

    // Failed wallet calls, as on a node with no wallet loaded, only remove their members from the
    // summary.
    const UniValue without_wallet{reply_of("[" + Answer(0, NETWORK_RESULT) + "," + Answer(1, CHAIN_RESULT) + "," + Failure(2, -18) +
                                           "," + Failure(3, -18) + "]")["result"]};
    for (const char* member : {"has_wallet", "keypoolsize", "walletname", "unlocked_until", "balance"}) {
        // Looking up a member that does not exist yields null, so this tests for absence.
        EXPECT_TRUE(without_wallet[member].IsNull()) << member;
    }
    // A reply without the getbalances answer: the wallet lines, no balance.
    const UniValue short_batch{reply_of("[" + Answer(0, NETWORK_RESULT) + "," + Answer(1, CHAIN_RESULT) + "," + Answer(2, WALLET_RESULT) + "]")};
    EXPECT_TRUE(short_batch["result"]["has_wallet"].IsTrue());
    EXPECT_TRUE(short_batch["result"]["balance"].IsNull());
    EXPECT_TRUE(short_batch["error"].IsNull());

    // Each row breaks one rule of the batch: it must be an array, an id must fit the batch size (7
    // in a batch of one does not), and each member must be an object.
    const struct {
        std::string batch;
        std::string error;
    } malformed[]{
        {Answer(0, NETWORK_RESULT), "Batch must be an array"},
        {"[" + Answer(7, NETWORK_RESULT) + "]", "Batch member id is larger than batch size"},
        {"[5]", "Batch member must be an object"},
    };
    for (const auto& c : malformed) {
        try {
            reply_of(c.batch);
            ADD_FAILURE() << c.batch;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST_F(Getinfo, ReportLinesInOrderWithoutAFinalLineBreak)
{
    const std::string batch{"[" + Answer(0, NETWORK_RESULT) + "," + Answer(1, CHAIN_RESULT) + "," + Answer(2, WALLET_RESULT) + "," +
                            Answer(3, BALANCES_RESULT) + "]"};
    // A progress of 1 prints the percentage without a bar. Networks are grouped by proxy, and i2p
    // is left out because its proxy is empty. The empty wallet name is shown as a pair of quotes.
    EXPECT_EQ(Report(batch),
              "Chain: regtest\n"
              "Blocks: 5\n"
              "Headers: 7\n"
              "Verification progress: 100.0000%\n"
              "Difficulty: 4.656542373906925e-10\n"
              "\n"
              "Network: in 1, out 2, total 3\n"
              "Version: 310000\n"
              "Time offset (s): 0\n"
              "Proxies: P (ipv4, ipv6), Q (onion)\n"
              "Min tx relay fee rate (ZLT/kvB): 0.00000100\n"
              "\n"
              "Wallet: \"\"\n"
              "Keypool size: 1000\n"
              "Balance: 12.50000000\n"
              "\n"
              "Warnings: (none)");
}

TEST_F(Getinfo, ProgressBarCountsEachUnitOnItsOwn)
{
    const std::string done{"\xE2\x96\x92"};
    const std::string to_do{"\xE2\x96\x91"};
    // Each unit is a string of several bytes, so it is appended whole rather than repeated as a
    // single char.
    const auto repeat{[](const std::string& unit, int count) {
        std::string text;
        for (int i{0}; i < count; ++i) text += unit;
        return text;
    }};
    // A started step of 0.05 counts as a full unit on either side: 0.98 / 0.05 is 19.6 and draws
    // 20, and the remaining 0.4 draws one more. From 0.99 on, the bar and its space are gone. A
    // negative value draws no units but keeps the space.
    const struct {
        std::string progress;
        std::string line;
    } cases[]{
        {"0.5", repeat(done, 10) + repeat(to_do, 10) + " 50.0000%"},
        {"0", repeat(to_do, 20) + " 0.0000%"},
        // 21 units: (1 - 0.98) / 0.05 is a little above 0.4 in double precision.
        {"0.98", repeat(done, 20) + repeat(to_do, 1) + " 98.0000%"},
        {"0.995", "99.5000%"},
        {"0.99", "99.0000%"},
        {"-0.1", " -10.0000%"},
    };
    for (const auto& c : cases) {
        UniValue result{Json(R"({"verificationprogress":)" + c.progress + R"(,"networks":[]})")};
        FormatGetinfoText(result);
        const std::string& text{result.GetStr()};
        const std::string label{"Verification progress: "};
        // Skips the label, so that only the rest of this one line, up to its line break, is
        // compared.
        const size_t start{text.find(label) + label.size()};
        EXPECT_EQ(text.substr(start, text.find('\n', start) - start), c.line) << c.progress;
    }
    // The quotes make it a string, and the formatter does not convert strings to numbers.
    UniValue not_a_number{Json(R"({"verificationprogress":"0.5","networks":[]})")};
    EXPECT_THROW(FormatGetinfoText(not_a_number), UniValue::type_error);
}

TEST_F(Getinfo, ColoursOnlyTheMarkedLinesAndOnlyWithAlways)
{
    const std::string batch{"[" + Answer(0, NETWORK_RESULT) + "," + Answer(1, CHAIN_RESULT) + "," + Answer(2, WALLET_RESULT) + "," +
                            Answer(3, BALANCES_RESULT) + "]"};
    globalArgs.ForceSetOption("-color", "never");
    const std::string plain{Report(batch)};
    // Every colour sequence starts with this escape character, so its absence means plain text.
    EXPECT_EQ(plain.find('\x1B'), std::string::npos);

    globalArgs.ForceSetOption("-color", "always");
    UniValue result{GetinfoRequestHandler{}.HandleReply(Json(batch))["result"]};
    // The four answers yield no balances member, so it is added by hand to bring out the Balances
    // heading.
    result.SetKeyValue("balances", Json(R"({"w1":1.5,"w2":2})"));
    FormatGetinfoText(result);
    const std::string coloured{result.GetStr()};
    // Chain, Network and Wallet are coloured as whole lines, whereas Balance and Warnings colour
    // the label only and reset before the value.
    for (const char* part : {"\x1B[34mChain: regtest\x1B[0m\n", "\x1B[32mNetwork: in 1, out 2, total 3\x1B[0m\n",
                                    "\x1B[35mWallet: \"\"\x1B[0m\n", "\x1B[36mBalance:\x1B[0m 12.50000000\n",
                                    "\x1B[36mBalances\x1B[0m\n", "\x1B[33mWarnings:\x1B[0m (none)"}) {
        EXPECT_NE(coloured.find(part), std::string::npos) << part;
    }
    size_t sequences{0};
    for (size_t at{coloured.find('\x1B')}; at != std::string::npos; at = coloured.find('\x1B', at + 1)) ++sequences;
    // Six coloured parts with one start and one reset each make 12; a higher count would mean that
    // some other line is coloured too.
    EXPECT_EQ(sequences, 12u);

    globalArgs.ForceSetOption("-color", "x");
    // The option is checked when the report is formatted, so the bad value surfaces here and not
    // when it is set.
    try {
        Report(batch);
        ADD_FAILURE() << "-color=x accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid value for -color option. Valid values: always, auto, never.");
    }
}

TEST_F(Getinfo, ProxiesWarningsAndWalletLines)
{
    // Proxies appear in order of first use, so B joins A under P although C came between them.
    // Warnings that are not a string print as (none). An unlocked_until of 0 still gets its line;
    // only a missing one is left out.
    const struct {
        std::string result;
        std::string expected_part;
        std::string absent_part;
    } cases[]{
        {R"({"networks":[{"name":"ipv4","proxy":""}],"verificationprogress":1})", "Proxies: n/a\n", ""},
        {R"({"networks":[{"name":"A","proxy":"P"},{"name":"C","proxy":"Q"},{"name":"B","proxy":"P"}],"verificationprogress":1})",
         "Proxies: P (A, B), Q (C)\n", ""},
        {R"({"networks":[],"verificationprogress":1,"warnings":null})", "Warnings: (none)", ""},
        {R"({"networks":[],"verificationprogress":1,"warnings":["w"]})", "Warnings: (none)", ""},
        {R"({"networks":[],"verificationprogress":1,"warnings":"disk low"})", "Warnings: disk low", ""},
        {R"({"networks":[],"verificationprogress":1,"has_wallet":true,"walletname":"w","keypoolsize":3})",
         "Wallet: w\nKeypool size: 3\nWarnings", "Unlocked until"},
        {R"({"networks":[],"verificationprogress":1,"has_wallet":true,"walletname":"w","keypoolsize":3,"unlocked_until":0})",
         "Keypool size: 3\nUnlocked until: 0\n", ""},
        {R"({"networks":[],"verificationprogress":1})", "\n\nWarnings", "Wallet"},
    };
    for (const auto& c : cases) {
        UniValue result{Json(c.result)};
        FormatGetinfoText(result);
        EXPECT_NE(result.GetStr().find(c.expected_part), std::string::npos) << result.GetStr();
        // Searching for an empty string always succeeds, so rows with nothing to exclude must skip
        // this check.
        if (!c.absent_part.empty()) {
            EXPECT_EQ(result.GetStr().find(c.absent_part), std::string::npos) << result.GetStr();
        }
    }
    UniValue networks_not_a_list{Json(R"({"networks":5,"verificationprogress":1})")};
    EXPECT_THROW(FormatGetinfoText(networks_not_a_list), std::runtime_error);
    // An error result is left for the command to report.
    UniValue error_result{Json(R"({"error":{"code":-1}})")};
    FormatGetinfoText(error_result);
    // A formatted result would be a string by now; still being an object shows that the formatter
    // returned early.
    EXPECT_TRUE(error_result.IsObject());
}

TEST_F(Getinfo, BalancesAlignToTheLongestValueAndAtLeastTen)
{
    // The first row's longest value has 14 characters, so 0.00000100 gets four spaces in front. In
    // the second row the minimum of ten applies and 1 gets nine. An empty wallet name is printed
    // as quotes here too.
    const struct {
        std::string balances;
        std::string block;
    } cases[]{
        {R"({"":0.00000100,"w2":12345.00000100})", "Balances\n    0.00000100 \"\"\n12345.00000100 w2\n\n"},
        {R"({"a":1,"b":2.5})", "Balances\n         1 a\n       2.5 b\n\n"},
        // A failed getbalances leaves the wallet an empty field.
        {R"({"a":null,"b":2.5})", "Balances\n           a\n       2.5 b\n\n"},
    };
    for (const auto& c : cases) {
        UniValue result{Json(R"({"networks":[],"verificationprogress":1,"balances":)" + c.balances + "}")};
        FormatGetinfoText(result);
        const std::string& text{result.GetStr()};
        const size_t start{text.find("Balances")};
        // Must stop the test here, since substr throws when it is given npos as its start.
        ASSERT_NE(start, std::string::npos) << text;
        EXPECT_EQ(text.substr(start, text.find("Warnings") - start), c.block);
    }
}

} // namespace
