// The console's command-line parser: one pass over the line's bytes as a state machine, running
// each call as its frame closes and recording the byte ranges that the echoed copy cuts out.
#include <qt/rpcconsole.h>

#include <interfaces/node.h>
#include <rpc/client.h>
#include <rpc/server.h>
#include <univalue.h>
#include <wallet/rpc/wallet.h>

#include <QByteArray>
#include <QUrl>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// Turns one console line into nested RPC calls in a single pass. Bytes build up an argument,
// separators and brackets move it into the innermost frame of a stack, and a ')' or the newline at
// the end runs that frame. The call's result text then becomes an argument of the frame below, or
// the line's result when no frame is left. The parser object keeps all state between bytes, so one
// object serves one line. If a filtered copy is wanted, the pass also notes where the arguments of
// secret commands begin and end and cuts those ranges afterwards.
enum class ParseState {
    SkipSpace = 0,
    SkipSpaceAfterComma = 1,
    SkipSpaceAfterBracket = 2,
    InArgument = 3,
    SingleQuoted = 4,
    DoubleQuoted = 5,
    EscapeOutside = 6,
    EscapeInDoubleQuotes = 7,
    CommandDone = 8,
    ResultQuery = 9,
};

// U+2026 between parentheses, in UTF-8.
constexpr std::string_view FILTERED_ARGUMENTS{"(\xE2\x80\xA6)"};

/**
 * Whether the command's definition marks an argument secret (a passphrase, a private key, a
 * descriptor that may hold one): the console must not echo or keep its arguments. The node's table
 * holds what init registered, before the console takes input; the wallet's own table is read too,
 * so a node started without wallets still hides a wallet passphrase.
 */
bool IsHistoryFilterCommand(const std::string& name)
{
    const QString text{QString::fromStdString(name)};
    // Case is ignored, so a command typed in the wrong case still has its arguments hidden.
    const auto same_name{[&](const std::string& command) { return text.compare(QString::fromStdString(command), Qt::CaseInsensitive) == 0; }};
    if (std::ranges::any_of(g_rpc_table.secretCommandNames(), same_name)) return true;
    return std::ranges::any_of(wallet::GetWalletRPCCommands(),
                               [&](const CRPCCommand& command) { return command.takes_secret && same_name(command.name); });
}

/** A string result without its quotes, anything else as JSON indented by 2. */
std::string ResultText(const UniValue& value)
{
    return value.IsStr() ? value.GetStr() : value.Write(2);
}

std::runtime_error InvalidSyntax()
{
    return std::runtime_error{"Invalid Syntax"};
}

class CommandLineParser
{
public:
    CommandLineParser(interfaces::Node* node, bool execute, const QString& wallet_name)
        : m_node{node}, m_execute{execute}, m_wallet_name{wallet_name} {}

    // Returns false when the line ends inside a quote, an escape or a result query, and throws on
    // a syntax error or a failed call. Calls run as their brackets close, so an error further
    // along does not undo those already made.
    bool run(std::string& result, const std::string& command, std::string* filtered)
    {
        m_filtering = filtered != nullptr;
        std::string line{command};
        // The newline works as the closing bracket of a plain call: without it, "getblockhash 0"
        // would end with its last argument still unpushed.
        if (line.empty() || line.back() != '\n') line += '\n';

        // An escaped terminator leaves the last call unclosed: the line ended inside an escape.
        bool terminator_escaped{false};
        for (size_t pos{0}; pos < line.size(); ++pos) {
            const char ch{line[pos]};
            if (m_state == ParseState::CommandDone || m_state == ParseState::ResultQuery) {
                // False means that m_state is now SkipSpace and the same byte still needs handling
                // below. In "f(g(0))" the second ')' first passes g's result to f's frame, then
                // runs f.
                if (readAfterCommand(ch, result, pos)) continue;
            }
            switch (m_state) {
            case ParseState::SingleQuoted:
                if (ch == '\'') {
                    // Back to InArgument rather than to a space state, so adjoining pieces join:
                    // a'b c'd gives the one argument "ab cd", and '' gives an empty argument.
                    m_state = ParseState::InArgument;
                } else {
                    m_argument += ch;
                }
                break;
            case ParseState::DoubleQuoted:
                if (ch == '"') {
                    m_state = ParseState::InArgument;
                } else if (ch == '\\') {
                    m_state = ParseState::EscapeInDoubleQuotes;
                } else {
                    m_argument += ch;
                }
                break;
            case ParseState::EscapeOutside:
                m_argument += ch;
                m_state = ParseState::InArgument;
                terminator_escaped = pos + 1 == line.size();
                break;
            case ParseState::EscapeInDoubleQuotes:
                // Only a quote or a backslash loses the backslash before it; in front of any other
                // character, such as a t, both are kept.
                if (ch != '"' && ch != '\\') m_argument += '\\';
                m_argument += ch;
                m_state = ParseState::DoubleQuoted;
                break;
            default:
                readUnquoted(ch, pos);
                break;
            }
        }

        if (filtered) {
            // A call closed by the last newline has no later byte to trigger closeFrame, so its
            // range is closed here. line may be one byte longer than command, which the clamp
            // below absorbs.
            if (m_state == ParseState::CommandDone) closeFrame(line.size());
            *filtered = command;
            // From the last range to the first, so that a replacement does not shift the offsets
            // still to be used. If cmd takes a secret, "cmd key 1" has the range 3 to 10, clamped
            // to 9, and becomes cmd plus the placeholder.
            for (auto range{m_filtered_ranges.rbegin()}; range != m_filtered_ranges.rend(); ++range) {
                const size_t begin{std::min(range->first, filtered->size())};
                const size_t end{std::clamp(range->second, begin, filtered->size())};
                filtered->replace(begin, end - begin, FILTERED_ARGUMENTS);
            }
        }

        switch (m_state) {
        case ParseState::CommandDone:
            result = ResultText(m_last_result);
            return true;
        case ParseState::SkipSpace:
        case ParseState::InArgument:
            return !terminator_escaped;
        default:
            return false;
        }
    }

private:
    /** States 0 to 3: the byte by its class. */
    void readUnquoted(char ch, size_t pos)
    {
        switch (ch) {
        case '"':
            m_state = ParseState::DoubleQuoted;
            return;
        case '\'':
            m_state = ParseState::SingleQuoted;
            return;
        case '\\':
            m_state = ParseState::EscapeOutside;
            return;
        case ' ':
        case '\t':
        case ',':
            readSeparator(ch, pos);
            return;
        case '(':
        case ')':
        case '\n':
            readBracket(ch, pos);
            return;
        default:
            m_argument += ch;
            m_state = ParseState::InArgument;
            return;
        }
    }

    void readSeparator(char ch, size_t pos)
    {
        switch (m_state) {
        case ParseState::SkipSpaceAfterComma:
            if (ch == ',' && m_argument.empty()) throw InvalidSyntax();
            m_state = ParseState::SkipSpace;
            return;
        case ParseState::InArgument:
            pushArgument(m_argument, pos);
            m_argument.clear();
            m_state = ch == ',' ? ParseState::SkipSpaceAfterComma : ParseState::SkipSpace;
            return;
        case ParseState::SkipSpaceAfterBracket:
            m_state = ch == ',' ? ParseState::SkipSpaceAfterComma : ParseState::SkipSpace;
            return;
        default:
            return;
        }
    }

    void readBracket(char ch, size_t pos)
    {
        // A bracket or newline straight after a comma, as in "f(a,)", is refused.
        if (m_state == ParseState::SkipSpaceAfterComma) throw InvalidSyntax();
        if (m_state == ParseState::InArgument) {
            // The first name on the line uses the frame already there; a name inside another
            // call's arguments opens its own. In "getblock(getblockhash(0) 1)" the second '('
            // pushes a frame, and the hash later lands in the first one as an argument.
            if (ch == '(' && !m_stack.empty() && !m_stack.back().empty()) {
                if (m_filter_depth) ++m_filter_depth;
                m_stack.emplace_back();
            }
            // A second call after a completed top-level one.
            if (m_stack.empty()) throw InvalidSyntax();
            pushArgument(m_argument, pos);
            m_argument.clear();
            m_state = ParseState::SkipSpaceAfterBracket;
        }
        if ((ch == ')' || ch == '\n') && !m_stack.empty()) {
            if (m_execute) executeFrame();
            m_argument.clear();
            m_state = ParseState::CommandDone;
        }
    }

    /** CommandDone and ResultQuery; false when the byte was handed back to SkipSpace. */
    bool readAfterCommand(char ch, std::string& result, size_t pos)
    {
        // Tested before the state, so queries chain as in "f(0)[tx][0]", and each one starts with
        // an empty m_argument.
        if (ch == '[') {
            m_argument.clear();
            m_state = ParseState::ResultQuery;
            return true;
        }
        if (m_state == ParseState::ResultQuery) {
            if (ch != ']') {
                m_argument += ch;
                return true;
            }
            if (m_execute && !m_argument.empty()) m_last_result = queryResult(m_last_result, m_argument);
            m_state = ParseState::CommandDone;
            return true;
        }
        // The inner frame must go first: pushArgument below then adds the text to the caller's
        // frame.
        closeFrame(pos);
        const std::string text{ResultText(m_last_result)};
        // An empty text adds no argument to the outer call and leaves result as it was.
        if (!text.empty()) {
            if (m_stack.empty()) {
                result = text;
            } else {
                pushArgument(text, pos);
            }
        }
        m_argument.clear();
        m_state = ParseState::SkipSpace;
        return false;
    }

    // Returns a copy, because the caller assigns it over the value that holds the element. An
    // array takes a whole decimal index, so "1x" and "-1" throw; an object takes a key; other
    // types cannot be queried.
    static UniValue queryResult(const UniValue& value, const std::string& query)
    {
        if (value.IsArray()) {
            size_t index{0};
            const char* const end{query.data() + query.size()};
            const auto [ptr, error]{std::from_chars(query.data(), end, index)};
            if (error != std::errc{} || ptr != end) throw std::runtime_error{"Invalid result query"};
            return value[index];
        }
        if (value.IsObject()) return value.FindValue(query);
        throw std::runtime_error{"Invalid result query"};
    }

    void pushArgument(const std::string& argument, size_t pos)
    {
        // The first string of a frame is its method name. pos is the separator after that name, so
        // the cut keeps the name and starts at the space or '('. A secret command nested in a
        // hidden call needs no range of its own.
        if (m_filtering && (m_stack.empty() || m_stack.back().empty()) && m_filter_depth == 0 && IsHistoryFilterCommand(argument)) {
            m_filter_depth = 1;
            m_filter_start = pos;
        }
        if (m_stack.empty()) m_stack.emplace_back();
        m_stack.back().push_back(argument);
    }

    void closeFrame(size_t pos)
    {
        // The depth returns to 0 only when the outermost hidden call closes, so ranges are
        // recorded in line order and never overlap.
        if (m_filter_depth && --m_filter_depth == 0) {
            m_filtered_ranges.emplace_back(m_filter_start, pos);
            m_filter_start = 0;
        }
        if (!m_stack.empty()) m_stack.pop_back();
    }

    // Reached only with execute set, so a parse-only caller may pass a null node. Exceptions from
    // the call pass through to the caller of run.
    void executeFrame()
    {
        const std::vector<std::string>& frame{m_stack.back()};
        // "()" or ")" alone: there is no method to call.
        if (frame.empty()) throw InvalidSyntax();
        assert(m_node);
        const std::string& method{frame.front()};
        const UniValue params{ConvertPositionalArgs(method, std::vector<std::string>(frame.begin() + 1, frame.end()))};
        std::string path;
        // Percent-encoding keeps a name such as "my wallet" one path segment, /wallet/my%20wallet;
        // with no name the path stays empty.
        if (!m_wallet_name.isEmpty()) path = "/wallet/" + QUrl::toPercentEncoding(m_wallet_name).toStdString();
        m_last_result = m_node->runRpcCommand(method, params, path);
    }

    interfaces::Node* const m_node;
    const bool m_execute;
    const QString m_wallet_name;

    // Frames of calls, innermost last: the method name, then its arguments. One empty frame at first.
    std::vector<std::vector<std::string>> m_stack{std::vector<std::string>{}};
    std::string m_argument;
    // Result of the latest call, narrowed by its queries; stays null when nothing is executed.
    UniValue m_last_result;
    bool m_filtering{false};
    // Non-zero inside the arguments of a filtered command; nested calls there count up.
    unsigned m_filter_depth{0};
    size_t m_filter_start{0};
    std::vector<std::pair<size_t, size_t>> m_filtered_ranges;
    ParseState m_state{ParseState::SkipSpace};
};

} // namespace

bool RPCConsole::parseCommandLine(interfaces::Node* node, std::string& result, const std::string& command, bool execute,
                                  std::string* filtered, const QString& wallet_name)
{
    return CommandLineParser{node, execute, wallet_name}.run(result, command, filtered);
}
