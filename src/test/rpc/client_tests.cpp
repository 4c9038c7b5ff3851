/*
 * Checks how command-line texts become RPC parameters. A table says, per method and parameter,
 * whether a text is parsed as JSON, kept as a string, or parsed with the string as fallback. The
 * first tests check the table and its two lookups, by position and by name; the later ones run the
 * positional and the named conversion on top of it and compare the compact JSON or the error text.
 */
#include <rpc/client.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// As JSON this would be a number with leading zeros, which is not valid, so a parameter that tries
// JSON first falls back to the string.
const std::string HASH{"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09"};

TEST(RPCParamConversionTable, HoldsEveryRowWithEachMethodContiguous)
{
    const auto table{RPCParamConversionTable()};
    // 359 is the sum of the three mode counts below, 311 + 45 + 3, so a row added to the table
    // changes two of these figures, and the method count as well if the method is new.
    ASSERT_EQ(table.size(), 359u);
    std::map<ConversionMode, int> modes;
    std::set<std::string_view> finished;
    std::string_view current;
    for (const auto& row : table) {
        ++modes[row.mode];
        // A change of method ends a run of rows. Meeting a method whose run has already ended
        // means its rows are split, which would go unnoticed in the totals.
        if (row.method != current) {
            EXPECT_FALSE(finished.contains(row.method)) << row.method << " has rows in two places";
            // `current` is empty only before the first row; without the test an empty name would
            // be counted as a method.
            if (!current.empty()) finished.insert(current);
            current = row.method;
        }
    }
    // The last run has no following row to end it, so it is entered here.
    finished.insert(current);
    EXPECT_EQ(finished.size(), 126u);
    EXPECT_EQ(modes[ConversionMode::ParseJson], 311);
    EXPECT_EQ(modes[ConversionMode::KeepString], 45);
    EXPECT_EQ(modes[ConversionMode::JsonElseString], 3);
}

TEST(RPCParamConversionTable, LookupsReturnTheFirstWholeMatch)
{
    struct ByIndex {
        const char* method;
        int position;
        const char* name; // null: no row
        ConversionMode mode;
    };
    // "getbloc" is a prefix of a real method and must not match. Where no row is expected the mode
    // is left empty, as it is never compared.
    for (const auto& c : std::vector<ByIndex>{
             {"getblock", 1, "verbosity", ConversionMode::ParseJson},
             {"getrawtransaction", 1, "verbosity", ConversionMode::ParseJson},
             {"dumptxoutset", 2, "options", ConversionMode::ParseJson},
             {"gethdkeys", 0, "active_only", ConversionMode::ParseJson},
             {"getblockcount", 0, nullptr, {}},
             {"getbloc", 1, nullptr, {}},
         }) {
        const auto* row{FindConversionByIndex(c.method, c.position)};
        if (c.name == nullptr) {
            EXPECT_EQ(row, nullptr) << c.method;
            continue;
        }
        ASSERT_NE(row, nullptr) << c.method;
        EXPECT_EQ(row->name, c.name);
        EXPECT_EQ(row->mode, c.mode);
    }
    struct ByName {
        const char* method;
        const char* name;
        int position; // -1: no row
        ConversionMode mode;
    };
    // "rollback" shares position 2 of dumptxoutset with "options". The lookup by index above
    // returns "options" as the first row, so "rollback" and its different mode are reached by name
    // only. "verbos" and "verbosityx" show that a name has to match in full.
    for (const auto& c : std::vector<ByName>{
             {"send", "fee_rate", 3, ConversionMode::ParseJson},
             {"send", "conf_target", 1, ConversionMode::ParseJson},
             {"sendall", "fee_rate", 3, ConversionMode::ParseJson},
             {"dumptxoutset", "rollback", 2, ConversionMode::JsonElseString},
             {"getblock", "verbos", -1, {}},
             {"getblock", "verbosityx", -1, {}},
         }) {
        const auto* row{FindConversionByName(c.method, c.name)};
        if (c.position < 0) {
            EXPECT_EQ(row, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(row->position, c.position);
        EXPECT_EQ(row->mode, c.mode);
    }
}

// The params a positional call sends, compact, or the error text it throws.
std::string Positional(const std::string& method, const std::vector<std::string>& args)
{
    // Turning the exception into text lets the failing cases stand in the same table as the
    // others.
    try {
        return ConvertPositionalArgs(method, args).Write();
    } catch (const std::runtime_error& error) {
        return std::string{"throws: "} + error.what();
    }
}

TEST(ConvertPositionalArgs, ParsesOnlyTheTablesJsonParameters)
{
    struct Case {
        std::string method;
        std::vector<std::string> args;
        std::string expected;
    };
    // A parameter without a row stays a string, as the "5" of getblockcount does. One with a
    // ParseJson row takes any JSON value, whatever its type, and fails on text that isn't JSON,
    // the empty text included. The gettxoutsetinfo cases show the fallback: 100 becomes a number,
    // but 0123 is not valid JSON and stays a string.
    for (const auto& c : std::vector<Case>{
             {"getblockcount", {"5"}, R"(["5"])"},
             {"getblock", {HASH, "2"}, R"([")" + HASH + R"(",2])"},
             {"getblock", {HASH, "two"}, "throws: Error parsing JSON: two"},
             {"getblock", {HASH, ""}, "throws: Error parsing JSON: "},
             {"getblock", {HASH, "\"x\""}, R"([")" + HASH + R"(","x"])"},
             {"getblock", {HASH, "null"}, R"([")" + HASH + R"(",null])"},
             {"getblock", {HASH, "[1]"}, R"([")" + HASH + R"(",[1]])"},
             {"getblock", {HASH, "{}"}, R"([")" + HASH + R"(",{}])"},
             {"getblock", {HASH, "true"}, R"([")" + HASH + R"(",true])"},
             {"gettxoutsetinfo", {"muhash", "100"}, R"(["muhash",100])"},
             {"gettxoutsetinfo", {"muhash", HASH}, R"(["muhash",")" + HASH + R"("])"},
             {"gettxoutsetinfo", {"muhash", "0123"}, R"(["muhash","0123"])"},
             {"sendtoaddress", {"A", "0.1"}, R"(["A",0.1])"},
         }) {
        EXPECT_EQ(Positional(c.method, c.args), c.expected) << c.method;
    }
}

TEST(ConvertNamedArgs, SplitsNamesFromPositionalTexts)
{
    struct Case {
        std::string method;
        std::vector<std::string> args;
        std::string expected;
    };
    // The name ends at the first '=', so a value may hold more of them. A repeated name keeps its
    // first place and takes the last value. Positional texts are gathered under "args" at the end,
    // wherever they stood; an explicit "args" is not overwritten, so the key can then occur twice.
    // The finalizepsbt case shows a text that ends in '=' and is still taken as positional.
    for (const auto& c : std::vector<Case>{
             {"finalizepsbt", {"cHNidP8="}, R"({"args":["cHNidP8="]})"},
             {"walletpassphrase", {"passphrase=a=b"}, R"({"passphrase":"a=b"})"},
             {"getblock", {"verbosity=1", "verbosity=2"}, R"({"verbosity":2})"},
             {"getblock", {"verbosity=1", "foo=x", "verbosity=2"}, R"({"verbosity":2,"foo":"x"})"},
             {"getblock", {"foo=5"}, R"({"foo":"5"})"},
             {"sendtoaddress", {"amount=1", "A"}, R"({"amount":1,"args":["A"]})"},
             {"sendtoaddress", {"A", "amount=1"}, R"({"amount":1,"args":["A"]})"},
             {"fundrawtransaction", {"fee_rate=10"}, R"({"fee_rate":10})"},
             {"getblock", {"=5"}, R"({"":"5"})"},
             {"getblock", {HASH, "args=x"}, R"({"args":"x","args":[")" + HASH + R"("]})"},
             {"getblock", {"verbosity=1", HASH}, R"({"verbosity":1,"args":[")" + HASH + R"("]})"},
             {"getblock", {"verbosity=two"}, "throws: Error parsing JSON: two"},
         }) {
        std::string got;
        try {
            got = ConvertNamedArgs(c.method, c.args).Write();
        } catch (const std::runtime_error& error) {
            got = std::string{"throws: "} + error.what();
        }
        // front() needs at least one argument in every case above.
        EXPECT_EQ(got, c.expected) << c.method << " " << c.args.front();
    }
}

} // namespace
