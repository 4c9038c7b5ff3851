// The console's command-line parser: worked lines, syntax errors, result queries, the request
// path and argument conversion, incomplete lines, and the filtered copy the console echoes.
#include <qt/test/guitest.h>

#include <qt/rpcconsole.h>
#include <qt/test/rpcfakenode.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <rpc/txoutproof.h>
#include <wallet/rpc/wallet.h>
#include <zmq/zmqrpc.h>

#include <QTest>

#include <cctype>
#include <set>
#include <stdexcept>
#include <string>

namespace {

// The strings expected on both sides of a nested call: this hash is the answer to getblockhash 0
// and also the first argument of the getblock that follows. It must stay above GETBLOCK_CALL,
// which reads it while the constants are being initialised in order of definition.
const QString HASH{QString::fromLatin1(RpcFakeNode::BLOCK_HASH)};
const QString GETBLOCKHASH_CALL{QStringLiteral("getblockhash [0]")};
// The call texts show the types after conversion: the hash is a quoted string, the 1 a bare
// number. A 1 sent as a string would read "1" in quotes and fail the comparison.
const QString GETBLOCK_CALL{QStringLiteral("getblock [\"%1\",1]").arg(HASH)};

// What one line did. The defaults matter: after a throw, complete is still false, while calls
// holds whatever ran before the error.
struct Outcome {
    bool complete{false};
    std::string result;
    QString error;
    QStringList calls;
};

// Builds a new fake node for each line, so the recorded calls belong to that line alone and rows
// can't influence each other.
Outcome Execute(const QString& line)
{
    RpcFakeNode node;
    Outcome outcome;
    try {
        // The last argument, true, makes the parser run the calls. A throw skips the assignment,
        // so an error never counts as a complete line.
        outcome.complete = RPCConsole::parseCommandLine(&node, outcome.result, line.toStdString(), true);
    } catch (const std::runtime_error& e) {
        // Only syntax, query and conversion errors are turned into text here. A call that the node
        // refuses throws a UniValue, which isn't a runtime_error and leaves this function;
        // failedCallPassesThrough therefore drives the parser itself.
        outcome.error = QString::fromStdString(e.what());
    }
    // Read after the try block so that calls made before an error are kept: "getblockcount() x"
    // yields both the error and one call.
    outcome.calls = node.rpcCallTexts();
    return outcome;
}

/** Every command that takes a secret: the console hides the arguments of these and no others. */
const std::set<std::string> SECRET_TAKING_COMMANDS{
    "buildipfscommitencrypted", "buildipfspertxcommit", "createsiteanchortx", "createwallet", "createwalletdescriptor",
    "deriveaddresses", "descriptorprocesspsbt", "encryptcontent", "encryptwallet", "fundrawtransaction",
    "generateblock", "generatetodescriptor", "getdescriptoractivity", "getdescriptorinfo", "importdescriptors",
    "importipfspad", "migratewallet", "scanblocks", "scantxoutset", "send",
    "sendall", "signmessagewithprivkey", "signrawtransactionwithkey", "storeipfslinkencrypted", "utxoupdatepsbt",
    "walletcreatefundedpsbt", "walletpassphrase", "walletpassphrasechange",
};

/** The node's command groups in the process-wide table, as the node's start registers them. */
void RegisterNodeCommands()
{
    // Each entry is a function that adds its commands to the table it is given. A new command
    // group belongs in this list too: without it the filter finds no marks for its commands, and
    // onlyMarkedCommandsFiltered has no names from it to check.
    for (void (*group)(CRPCTable&) : {RegisterBlockchainRPCMethods, RegisterTxoutProofRPCCommands, RegisterFeeEstimationCommands,
                                      RegisterMempoolCommands, RegisterMiningCommands, RegisterZMQRPCs, RegisterMinerRegistryRPCCommands,
                                      RegisterIPFSRPCCommands, RegisterZltSiteRPCCommands, RegisterZlteRPCCommands,
                                      RegisterISO20022RPCCommands, AppendOutputScriptCommands, AppendRawTransactionCommands,
                                      AppendMessageSignatureCommands, AppendSignerCommands, AppendNodeCommands, AppendNetworkCommands}) {
        group(g_rpc_table);
    }
}

/** The filtered copy of a line parsed without executing, without a node. */
std::string Filter(const std::string& line)
{
    // The parser needs somewhere to write its result, but only the filtered copy matters here.
    std::string result;
    std::string filtered;
    // An open quote or query makes the parser return false. Throwing then keeps a mistyped test
    // line from being compared through a half-made copy.
    if (!RPCConsole::parseCommandLine(nullptr, result, line, false, &filtered)) throw std::logic_error("incomplete test line");
    return filtered;
}

} // namespace

// Qt Test runs each slot once per row of the slot with the same name plus _data, and initTestCase
// before them all. A data slot's column names and types must match the QFETCH lines of its
// partner.
class RPCConsoleParserTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The filter reads the marks from the node's table, filled here as in the running program; the
    // wallet's commands come from the wallet's own table, registered or not.
    void initTestCase() { RegisterNodeCommands(); }

    void workedLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("result");

        // Objects and arrays come back as JSON indented by two, hence Write(2) for the expected
        // text. String results come back bare, as HASH does in the first rows.
        const QString block{QString::fromStdString(RpcFakeNode::Block().Write(2))};
        const QString tx{QString::fromStdString(RpcFakeNode::Block()["tx"].Write(2))};
        // This row and the next two spell one call in three ways: space, comma and parentheses
        // must all give the same single argument.
        QTest::newRow("spaces") << "getblockhash 0" << QStringList{GETBLOCKHASH_CALL} << HASH;
        QTest::newRow("comma") << "getblockhash,0" << QStringList{GETBLOCKHASH_CALL} << HASH;
        QTest::newRow("parentheses") << "getblockhash(0)" << QStringList{GETBLOCKHASH_CALL} << HASH;
        // The inner call runs first and its result takes its place as an argument: getblockhash(0)
        // gives HASH, then getblock receives HASH and 1. The order in the list is the order of
        // execution.
        QTest::newRow("nested") << "getblock(getblockhash(0) 1)" << QStringList{GETBLOCKHASH_CALL, GETBLOCK_CALL} << block;
        QTest::newRow("member query") << "getblock(getblockhash(0) 1)[tx]" << QStringList{GETBLOCKHASH_CALL, GETBLOCK_CALL} << tx;
        // Queries apply from left to right: [tx] picks the array, [0] its first element, and that
        // string is printed without quotes.
        QTest::newRow("element query") << "getblock(getblockhash(0),1)[tx][0]" << QStringList{GETBLOCKHASH_CALL, GETBLOCK_CALL} << "tx-a";
        QTest::newRow("empty query") << "getblock(getblockhash(0) 1)[tx][]" << QStringList{GETBLOCKHASH_CALL, GETBLOCK_CALL} << tx;
        // A key that isn't there gives null, not an error. Only a further query on that null is
        // refused, as the "query on null" row of thrownErrors shows.
        QTest::newRow("missing key") << "getblock(getblockhash(0) 1)[nosuchkey]" << QStringList{GETBLOCKHASH_CALL, GETBLOCK_CALL} << "null";
        // A null result handed on as an argument turns into the text null, so echo gets a quoted
        // string and not a JSON null.
        QTest::newRow("index past the end as argument") << "echo(getblock(getblockhash(0) 1)[tx][5])"
                                                        << QStringList{GETBLOCKHASH_CALL, GETBLOCK_CALL, "echo [\"null\"]"}
                                                        << "[\n  \"null\"\n]";
        QTest::newRow("quotes and escapes") << "echo \"a b\" 'c d' e\\ f" << QStringList{"echo [\"a b\",\"c d\",\"e f\"]"}
                                            << "[\n  \"a b\",\n  \"c d\",\n  \"e f\"\n]";
        // Inside double quotes only \" and \\ are escapes; single quotes keep every backslash.
        QTest::newRow("backslashes in quotes") << "echo \"a\\b\\\"c\\\\d\" 'x\\y'" << QStringList{"echo [\"a\\\\b\\\"c\\\\d\",\"x\\\\y\"]"}
                                               << "[\n  \"a\\\\b\\\"c\\\\d\",\n  \"x\\\\y\"\n]";
        // Pieces that touch form one argument, "a"b giving ab, while a pair of quotes with nothing
        // inside still counts as an argument of its own.
        QTest::newRow("adjacent pieces and an empty pair") << "echo \"a\"b \"\" x" << QStringList{"echo [\"ab\",\"\",\"x\"]"}
                                                           << "[\n  \"ab\",\n  \"\",\n  \"x\"\n]";
        // A space between two commas makes the line acceptable and adds no empty argument. The
        // same commas without the space are a syntax error, see "two commas" below.
        QTest::newRow("comma space comma") << "echo a, ,b" << QStringList{"echo [\"a\",\"b\"]"} << "[\n  \"a\",\n  \"b\"\n]";
        QTest::newRow("comma after parenthesis") << "echo(,a)" << QStringList{"echo [\"a\"]"} << "[\n  \"a\"\n]";
        QTest::newRow("stray parenthesis") << "getblockhash 0)" << QStringList{GETBLOCKHASH_CALL} << HASH;
        // The end of the line closes the calls still open, so getblock runs with the hash as its
        // only argument.
        QTest::newRow("unclosed outer call") << "getblock(getblockhash(0)" << QStringList{GETBLOCKHASH_CALL, QStringLiteral("getblock [\"%1\"]").arg(HASH)} << block;
        QTest::newRow("unclosed call") << "getblockhash(0" << QStringList{GETBLOCKHASH_CALL} << HASH;
        // Both calls run, but the result is that of the last one; the block count is dropped.
        QTest::newRow("plain call after a call") << "getblockcount() echo a" << QStringList{"getblockcount []", "echo [\"a\"]"} << "[\n  \"a\"\n]";
        // A nested call with an empty result adds no argument, so echo sees x alone. That differs
        // from a typed "", which is passed on.
        QTest::newRow("empty nested result") << "echo(empty() x)" << QStringList{"empty []", "echo [\"x\"]"} << "[\n  \"x\"\n]";
        // Conversion goes by position: the first argument of getblock stays the string x, the
        // second becomes the number 1.
        QTest::newRow("positional conversion") << "getblock x 1" << QStringList{"getblock [\"x\",1]"} << block;
    }
    void workedLines()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, calls);
        QFETCH(QString, result);
        // With and without the final newline alike.
        for (const QString& text : {line, line + QLatin1Char('\n')}) {
            const Outcome outcome{Execute(text)};
            // Compared first, so that a failing row reports the parser's message and not just an
            // incomplete line.
            QCOMPARE(outcome.error, QString{});
            QVERIFY(outcome.complete);
            QCOMPARE(outcome.calls, calls);
            QCOMPARE(QString::fromStdString(outcome.result), result);
        }
    }

    // The calls column records how far each line got: errors are found while the line is running,
    // and calls already made stay made.
    void thrownErrors_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("calls");

        QTest::newRow("second parenthesised call") << "getblockcount() getblockcount()" << "Invalid Syntax" << QStringList{"getblockcount []"};
        QTest::newRow("word after a call") << "getblockcount() x" << "Invalid Syntax" << QStringList{"getblockcount []"};
        // In this row and the next four, nothing has run when the error is found, so the list of
        // calls is empty.
        QTest::newRow("two commas") << "echo a,,b" << "Invalid Syntax" << QStringList{};
        QTest::newRow("comma before parenthesis") << "echo(a,)" << "Invalid Syntax" << QStringList{};
        QTest::newRow("trailing comma") << "echo a," << "Invalid Syntax" << QStringList{};
        QTest::newRow("empty parentheses") << "()" << "Invalid Syntax" << QStringList{};
        QTest::newRow("parenthesis alone") << ")" << "Invalid Syntax" << QStringList{};
        // The result here is a plain string, and a query needs an object or an array to look into.
        QTest::newRow("query on a string") << "getblockhash(0)[0]" << "Invalid result query" << QStringList{GETBLOCKHASH_CALL};
        QTest::newRow("key on an array") << "getblock(getblockhash(0) 1)[tx][x]" << "Invalid result query" << QStringList{GETBLOCKHASH_CALL, GETBLOCK_CALL};
        // An index is made of digits only. Both signs are refused, even +1, whose value alone
        // would be acceptable.
        QTest::newRow("negative index") << "getblock(getblockhash(0) 1)[tx][-1]" << "Invalid result query" << QStringList{GETBLOCKHASH_CALL, GETBLOCK_CALL};
        QTest::newRow("signed index") << "getblock(getblockhash(0) 1)[tx][+1]" << "Invalid result query" << QStringList{GETBLOCKHASH_CALL, GETBLOCK_CALL};
        // The number is far above the largest 64-bit value, about 1.8e19. It must be refused and
        // not wrap round to some small index.
        QTest::newRow("index beyond a size") << "getblock(getblockhash(0) 1)[tx][99999999999999999999999]" << "Invalid result query" << QStringList{GETBLOCKHASH_CALL, GETBLOCK_CALL};
        // The first query is legal and gives null, as [5] is past the end; the [0] after it has
        // nothing to look into.
        QTest::newRow("query on null") << "getblock(getblockhash(0) 1)[tx][5][0]" << "Invalid result query" << QStringList{GETBLOCKHASH_CALL, GETBLOCK_CALL};
        // The argument has to be JSON for this method, and x is not. Conversion happens before the
        // call is sent, so no call is recorded.
        QTest::newRow("refused JSON argument") << "getblockhash x" << "Error parsing JSON: x" << QStringList{};
        // Here the inner call has already run when the outer one's second argument fails to
        // convert, so one call is recorded and getblock is not.
        QTest::newRow("refused nested JSON argument") << "getblock(getblockhash(0) y)" << "Error parsing JSON: y" << QStringList{GETBLOCKHASH_CALL};
    }
    void thrownErrors()
    {
        QFETCH(QString, line);
        QFETCH(QString, error);
        QFETCH(QStringList, calls);
        const Outcome outcome{Execute(line)};
        QCOMPARE(outcome.error, error);
        QCOMPARE(outcome.calls, calls);
    }

    // An incomplete line is a third outcome beside success and error: the parser returns false and
    // throws nothing.
    void incompleteLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("calls");

        QTest::newRow("double quote") << "echo \"abc" << QStringList{};
        QTest::newRow("single quote") << "echo 'abc" << QStringList{};
        QTest::newRow("trailing backslash") << "echo abc\\" << QStringList{};
        // Calls that were closed before the open quote have run already, although the line as a
        // whole is reported as incomplete.
        QTest::newRow("quote after a call") << "getblockhash(0) echo \"abc" << QStringList{GETBLOCKHASH_CALL};
        QTest::newRow("backslash after a call") << "getblockhash(0) echo abc\\" << QStringList{GETBLOCKHASH_CALL};
        // The closing parenthesis has run getblock by the time the query turns out to be
        // unfinished, so both calls are recorded.
        QTest::newRow("unclosed query") << "getblock(getblockhash(0) 1)[tx" << QStringList{GETBLOCKHASH_CALL, GETBLOCK_CALL};
    }
    void incompleteLines()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, calls);
        // A final newline must not rescue the line: it closes neither a quote nor a query, and it
        // doesn't complete a trailing backslash.
        for (const QString& text : {line, line + QLatin1Char('\n')}) {
            const Outcome outcome{Execute(text)};
            QCOMPARE(outcome.error, QString{});
            QVERIFY(!outcome.complete);
            QCOMPARE(outcome.calls, calls);
        }
    }

    // The last parser argument names the wallet, and the request path is the only place where this
    // test looks for it.
    void walletPath()
    {
        // Returns a word that can't be a path if the line is incomplete, so that the comparisons
        // below fail visibly.
        const auto path_of{[](const QString& wallet_name) {
            RpcFakeNode node;
            std::string result;
            if (!RPCConsole::parseCommandLine(&node, result, "getblockcount", true, nullptr, wallet_name)) return std::string{"incomplete"};
            return node.rpcCalls().at(0).path;
        }};
        // With no wallet name the path stays empty, without even the /wallet/ prefix.
        QCOMPARE(path_of(QString{}), std::string{});
        // The name is encoded byte by byte as UTF-8, so é becomes %C3%A9. The slash becomes %2F,
        // which keeps the whole name within one path segment.
        QCOMPARE(path_of(QStringLiteral("my wallet/é")), std::string{"/wallet/my%20wallet%2F%C3%A9"});
        // Letters, digits and the four marks - . _ ~ are the unreserved URL characters and stay as
        // they are.
        QCOMPARE(path_of(QStringLiteral("A-z.0_9~")), std::string{"/wallet/A-z.0_9~"});
        // The percent sign is itself encoded, as %25; otherwise a name containing %2F could not be
        // told from an encoded slash.
        QCOMPARE(path_of(QStringLiteral("%?#&+")), std::string{"/wallet/%25%3F%23%26%2B"});
    }

    void failedCallPassesThrough()
    {
        RpcFakeNode node;
        std::string result;
        try {
            // The inner call fails, so the outer echo must not run and the error must reach the
            // caller as the UniValue that was thrown.
            RPCConsole::parseCommandLine(&node, result, "echo(nosuchmethod(1)) ", true);
            QFAIL("no error");
        } catch (const UniValue& error) {
            // -32601 is the JSON-RPC code for an unknown method.
            QCOMPARE(error.FindValue("code").GetInt<int>(), -32601);
        }
        // One call is recorded, the failing one. Its argument stays the string "1", as no
        // conversion applies to this name.
        QCOMPARE(node.rpcCallTexts(), QStringList{"nosuchmethod [\"1\"]"});
        QCOMPARE(result, std::string{});
    }

    // With execution off the parser works without a node and gives null for every line here. That
    // includes "()" and ")", which are syntax errors when executed.
    void notExecuting_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("result");

        QTest::newRow("call") << "getblockhash(0)" << "null";
        QTest::newRow("queries are not evaluated") << "getblockhash(0)[0][x]" << "null";
        QTest::newRow("empty parentheses") << "()" << "null";
        QTest::newRow("parenthesis alone") << ")" << "null";
        QTest::newRow("plain call") << "getblockhash 0" << "null";
    }
    void notExecuting()
    {
        QFETCH(QString, line);
        QFETCH(QString, result);
        // Starts with a marker text, so the comparison proves that the parser wrote null itself.
        std::string text{"unchanged"};
        QVERIFY(RPCConsole::parseCommandLine(nullptr, text, line.toStdString(), false));
        QCOMPARE(QString::fromStdString(text), result);
    }

    // A hidden command keeps its name as typed, and everything belonging to the call is replaced
    // by an ellipsis in parentheses, even if the line had none.
    void filteredCopy_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("filtered");

        QTest::newRow("plain") << "walletpassphrase secret 60" << "walletpassphrase(…)";
        QTest::newRow("parenthesised, any case") << "WalletPassPhrase(secret 60)" << "WalletPassPhrase(…)";
        QTest::newRow("nested") << "echo(walletpassphrase(secret 60))" << "echo(walletpassphrase(…))";
        QTest::newRow("with its newline") << "walletpassphrase secret 60\n" << "walletpassphrase(…)";
        // The arguments are hidden as a whole, calls nested in them included; hiding only the
        // plain words would leave the secret inside echo readable.
        QTest::newRow("call inside the filtered call") << "walletpassphrase(echo(secret) 60)" << "walletpassphrase(…)";
        // Only the call concerned is replaced; the text before it is copied unchanged.
        QTest::newRow("after another call") << "getblockcount() walletpassphrase secret 60" << "getblockcount() walletpassphrase(…)";
        QTest::newRow("two filtered calls") << "echo(walletpassphrase(a 1) encryptwallet(b))" << "echo(walletpassphrase(…) encryptwallet(…))";
        // The name counts only where a command stands. As an argument of another command it hides
        // nothing.
        QTest::newRow("argument of help") << "help walletpassphrase" << "help walletpassphrase";
        QTest::newRow("other command") << "getblockhash 0" << "getblockhash 0";
        QTest::newRow("descriptor import") << "importdescriptors '[{\"desc\": \"wpkh(xprv9s21ZrQH143K/0/*)\", \"timestamp\": \"now\"}]'" << "importdescriptors(…)";
        QTest::newRow("descriptor processing") << "descriptorprocesspsbt cHNidP8B '[\"wpkh(xprv9s21ZrQH143K/0/*)\"]'" << "descriptorprocesspsbt(…)";
        QTest::newRow("site anchor passphrase") << "createsiteanchortx QmCid null null null \"pass phrase\"" << "createsiteanchortx(…)";
        QTest::newRow("site anchor, parenthesised") << "createsiteanchortx(QmCid null null null \"pass phrase\")" << "createsiteanchortx(…)";
        QTest::newRow("site anchor, nested") << "echo(createsiteanchortx(QmCid null null null secret))" << "echo(createsiteanchortx(…))";
        QTest::newRow("descriptor info, tprv") << "getdescriptorinfo \"wpkh(tprv8ZgxMBicQKsPd/0/*)\"" << "getdescriptorinfo(…)";
        QTest::newRow("derived addresses, WIF") << "deriveaddresses(\"wpkh(cVt4o7BGAig1UXywgGSmARhxMdzP5qvQsxKkSsc1XEkw3tDTQFpy)\")" << "deriveaddresses(…)";
        QTest::newRow("output set scan, xprv") << "scantxoutset start '[\"wpkh(xprv9s21ZrQH143K/0/*)\"]'" << "scantxoutset(…)";
        QTest::newRow("pad import") << "importipfspad 5a4c5450414431" << "importipfspad(…)";
        // A private descriptor mines as well as a public one.
        QTest::newRow("block to a private descriptor") << "generateblock \"wpkh(tprv8ZgxMBicQKsPd/84h/1h/0h/0/5)\" []" << "generateblock(…)";
        QTest::newRow("blocks to a private descriptor") << "generatetodescriptor 1 \"wpkh(tprv8ZgxMBicQKsPd/0/*)\"" << "generatetodescriptor(…)";
        // The query after the hidden call disappears with it: [hash] is missing from the copy,
        // while the closing parenthesis of getblock remains.
        QTest::newRow("block, nested") << "getblock(generateblock(\"wpkh(tprv8ZgxMBicQKsPd)\" [])[hash])" << "getblock(generateblock(…))";
        // What the user asked to encrypt.
        QTest::newRow("content to encrypt") << "encryptcontent 48656c6c6f 02ab" << "encryptcontent(…)";
        QTest::newRow("link to encrypt") << "storeipfslinkencrypted 00ff QmPlainCid label" << "storeipfslinkencrypted(…)";
        QTest::newRow("commitment to encrypt") << "buildipfscommitencrypted(00ff QmPlainCid)" << "buildipfscommitencrypted(…)";
        QTest::newRow("per-transaction commitment") << "buildipfspertxcommit 00ff QmPlainCid" << "buildipfspertxcommit(…)";
        QTest::newRow("solving data descriptor")
            << "fundrawtransaction 0200 '{\"solving_data\": {\"descriptors\": [\"wpkh(tprv8ZgxMBicQKsPd)\"]}}'" << "fundrawtransaction(…)";
        QTest::newRow("public link") << "storeipfslink 00ff QmPublicCid" << "storeipfslink 00ff QmPublicCid";
        // The outer command is copied openly but doesn't expose the inner one: hiding is decided
        // for each call separately.
        QTest::newRow("secret command nested in a public one") << "getblockhash(getdescriptorinfo(\"wpkh(tprv8ZgxMBicQKsPd)\"))" << "getblockhash(getdescriptorinfo(…))";
        QTest::newRow("public descriptor command") << "decodescript 0014ab" << "decodescript 0014ab";
    }
    void filteredCopy()
    {
        QFETCH(QString, line);
        QFETCH(QString, filtered);
        QCOMPARE(QString::fromStdString(Filter(line.toStdString())), filtered);
    }

    void everyFilteredCommandInAnyCase()
    {
        for (const std::string& name : SECRET_TAKING_COMMANDS) {
            std::string mixed{name};
            // Upper-cases every second letter from the first, so send becomes SeNd. The cast is
            // needed because toupper is undefined for negative char values.
            for (size_t i{0}; i < mixed.size(); i += 2) mixed[i] = char(std::toupper(static_cast<unsigned char>(mixed[i])));
            for (const std::string& spelling : {name, mixed}) {
                // The three bytes are the ellipsis in UTF-8. Both spellings of the call, with a
                // space and with parentheses, must end in the same copy.
                QCOMPARE(Filter(spelling + " secret 60"), spelling + "(\xE2\x80\xA6)");
                QCOMPARE(Filter(spelling + "(secret)"), spelling + "(\xE2\x80\xA6)");
            }
        }
        // A longer or shorter name is another command.
        QCOMPARE(Filter("walletpassphrasex secret"), std::string{"walletpassphrasex secret"});
        QCOMPARE(Filter("walletpass secret"), std::string{"walletpass secret"});
    }

    // The marks decide: of all the node's and the wallet's commands, exactly the secret-taking ones are hidden.
    void onlyMarkedCommandsFiltered()
    {
        // A set removes names found in both tables and sorts the rest, which the comparison at the
        // end relies on.
        std::set<std::string> names;
        for (const std::string& name : g_rpc_table.commandNames()) names.insert(name);
        for (const CRPCCommand& command : wallet::GetWalletRPCCommands()) names.insert(command.name);
        // If public commands were missing from the tables, the final comparison could pass without
        // having checked them, so a minimum number of names is required.
        QVERIFY(names.size() > 150);
        QStringList filtered;
        for (const std::string& name : names) {
            // One harmless argument is enough: the copy equals the input unless the command is
            // hidden. A command given without arguments would leave nothing to hide.
            if (Filter(name + " x") != name + " x") filtered << QString::fromStdString(name);
        }
        QStringList expected;
        for (const std::string& name : SECRET_TAKING_COMMANDS) expected << QString::fromStdString(name);
        // List comparison depends on order. Both lists come from a std::set of strings and are
        // therefore sorted alike. A newly marked command must be added to SECRET_TAKING_COMMANDS,
        // or this fails.
        QCOMPARE(filtered, expected);
    }
};

ZELTAR_GUI_TEST(RPCConsoleParserTests)

#include "rpcconsole_parser_tests.moc"
