// Runs console lines for the node window on the console thread ("qt-rpcconsole"), so a long call
// never blocks the GUI. Lives on that thread and has no parent; the thread's end deletes it.
// Each request is answered by exactly one reply, emitted on the console thread.
#ifndef ZELTAR_QT_RPCEXECUTOR_H
#define ZELTAR_QT_RPCEXECUTOR_H

#include <QObject>
#include <QString>

namespace interfaces {
class Node;
} // namespace interfaces

class RPCExecutor : public QObject
{
    Q_OBJECT
public:
    /** The node must outlive the executor. */
    explicit RPCExecutor(interfaces::Node& node) : m_node{node} {}

public Q_SLOTS:
    /** Runs one line, as typed and unfiltered, against the named wallet (none when empty). */
    void request(const QString& command, const QString& wallet_name);

Q_SIGNALS:
    /** category is an RPCConsole::ConsoleCategory: Reply or Error. */
    void reply(int category, const QString& command);

private:
    interfaces::Node& m_node;
};

#endif // ZELTAR_QT_RPCEXECUTOR_H
