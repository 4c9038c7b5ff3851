// The console executor's request: "help-console", the parse-and-run, and the texts of failures.
#include <qt/rpcexecutor.h>

#include <qt/rpcconsole.h>
#include <univalue.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace {

// Not translated: it quotes command syntax.
const char* const HELP_CONSOLE_TEXT{
    "\n"
    "This console accepts RPC commands using the standard syntax.\n"
    "   example:    getblockhash 0\n"
    "\n"
    "This console can also accept RPC commands using the parenthesized syntax.\n"
    "   example:    getblockhash(0)\n"
    "\n"
    "Commands may be nested when specified with the parenthesized syntax.\n"
    "   example:    getblock(getblockhash(0) 1)\n"
    "\n"
    "A space or a comma can be used to delimit arguments for either syntax.\n"
    "   example:    getblockhash 0\n"
    "               getblockhash,0\n"
    "\n"
    "Named results can be queried with a non-quoted key string in brackets using the parenthesized syntax.\n"
    "   example:    getblock(getblockhash(0) 1)[tx]\n"
    "\n"
    "Results without keys can be queried with an integer in brackets using the parenthesized syntax.\n"
    "   example:    getblock(getblockhash(0),1)[tx][0]\n"
    "\n"};

} // namespace

void RPCExecutor::request(const QString& command, const QString& wallet_name)
{
    // An RPC error is thrown as a UniValue, which is no std::exception, so each kind has its own
    // handler.
    try {
        // The parser leaves a line that already ends in a newline alone, and the comparison below
        // relies on this ending.
        const std::string line{command.toStdString() + "\n"};
        // An exact match: with a space before or after it, "help-console" goes to the parser as an
        // ordinary command.
        if (line == "help-console\n") {
            Q_EMIT reply(RPCConsole::Reply, QString::fromLatin1(HELP_CONSOLE_TEXT));
            return;
        }
        std::string result;
        // False means that a quote, an escape or a result query stayed open; other failures arrive
        // as exceptions.
        if (!RPCConsole::parseCommandLine(&m_node, result, line, true, nullptr, wallet_name)) {
            Q_EMIT reply(RPCConsole::Error, QStringLiteral("Parse error: unbalanced ' or \""));
            return;
        }
        Q_EMIT reply(RPCConsole::Reply, QString::fromStdString(result));
    } catch (const UniValue& error) {
        // A JSON-RPC error object; any other shape is shown as it came.
        try {
            // Both fields are read before anything is emitted, so an object without a usable code
            // or message throws here and gets the raw JSON as its one reply. Code -8 with message
            // "bad height" reads "bad height (code -8)".
            const int code{error.FindValue("code").GetInt<int>()};
            const std::string& message{error.FindValue("message").GetStr()};
            Q_EMIT reply(RPCConsole::Error, QString::fromStdString(message) + QStringLiteral(" (code ") + QString::number(code) + QLatin1Char(')'));
        } catch (const std::runtime_error&) {
            Q_EMIT reply(RPCConsole::Error, QString::fromStdString(error.Write()));
        }
    } catch (const std::exception& e) {
        // Covers the parser's "Invalid Syntax" and "Invalid result query" as well as other
        // standard exceptions.
        Q_EMIT reply(RPCConsole::Error, QStringLiteral("Error: ") + QString::fromStdString(e.what()));
    }
}
