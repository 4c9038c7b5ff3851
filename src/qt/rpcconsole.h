// The node window, with its RPC console. So far the console's command-line parser (a static
// function, shared by the console page and the executor thread) and the row categories its
// replies carry. parseCommandLine keeps no state between calls: it may run on any thread.
#ifndef ZELTAR_QT_RPCCONSOLE_H
#define ZELTAR_QT_RPCCONSOLE_H

#include <QString>
#include <QWidget>

#include <string>

namespace interfaces {
class Node;
} // namespace interfaces

class RPCConsole : public QWidget
{
    Q_OBJECT
public:
    /** The category of a console row. */
    enum ConsoleCategory {
        Request = 2,
        Reply = 3,
        Error = 4,
    };

    /**
     * Reads one console line: plain or parenthesised calls, nested calls and bracketed result
     * queries. With execute set, every call runs through node (which must then be given) and
     * result receives the final result's text; without it nothing runs and queries are not
     * evaluated. filtered, when given, receives the line with the arguments of commands that take
     * secrets replaced by "(…)". False when the line ends inside a quote, an escape or a query;
     * syntax and query errors are thrown as std::runtime_error, a failed call as the node's
     * JSON error value.
     */
    static bool parseCommandLine(interfaces::Node* node, std::string& result, const std::string& command, bool execute,
                                 std::string* filtered = nullptr, const QString& wallet_name = {});
};

#endif // ZELTAR_QT_RPCCONSOLE_H
