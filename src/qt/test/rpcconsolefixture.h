// The node window tests' set-up: a node with canned RPC methods (one of them held until the test
// releases it), peers, bans and network figures the test sets, and a window over a real client
// model built on it. The window, the models and the peer and ban fields are GUI thread only; the
// RPC record and the held method are reached from the console thread too.
#ifndef ZELTAR_QT_TEST_RPCCONSOLEFIXTURE_H
#define ZELTAR_QT_TEST_RPCCONSOLEFIXTURE_H

#include <net_processing.h>
#include <netbase.h>
#include <protocol.h>
#include <qt/clientmodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/test/rpcfakenode.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QStringList>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextTable>
#include <QTextEdit>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ConsoleFakeNode : public RpcFakeNode
{
public:
    ConsoleFakeNode()
    {
        methods["slow"] = [this](const UniValue&) {
            std::unique_lock lock{m_slow_mutex};
            m_slow_cv.wait(lock, [this] { return m_slow_released; });
            slow_done = true;
            return UniValue{"slow done"};
        };
        methods["stop"] = [](const UniValue&) { return UniValue{"Zeltar server stopping"}; };
    }

    /** Lets the held "slow" method return, now and for later calls. */
    void releaseSlow()
    {
        {
            const std::lock_guard lock{m_slow_mutex};
            m_slow_released = true;
        }
        m_slow_cv.notify_all();
    }
    std::atomic<bool> slow_done{false};

    // GUI thread only.
    std::vector<CNodeStats> peers;
    /** Ids whose processing statistics are unavailable. */
    std::vector<NodeId> no_state;
    std::map<NodeId, CNodeStateStats> states;
    banmap_t bans;
    std::vector<std::pair<std::string, int64_t>> ban_calls;
    std::vector<std::string> disconnected_addresses;
    std::vector<NodeId> disconnected_ids;
    bool network_enabled{true};
    size_t peers_in{0};
    size_t peers_out{0};
    LocalAddressMap local_addresses;
    std::string user_agent;
    std::atomic<int64_t> bytes_received{0};
    std::atomic<int64_t> bytes_sent{0};

    bool collectPeerStats(NodesStats& stats) override
    {
        stats.clear();
        for (const CNodeStats& peer : peers) {
            const bool available{std::find(no_state.begin(), no_state.end(), peer.nodeid) == no_state.end()};
            stats.emplace_back(peer, available, states[peer.nodeid]);
        }
        return true;
    }
    bool bannedList(banmap_t& ban_map) override
    {
        ban_map = bans;
        return true;
    }
    bool banSubnet(const CNetAddr& address, int64_t seconds) override
    {
        ban_calls.emplace_back(address.ToStringAddr(), seconds);
        CBanEntry entry{1'600'000'000};
        entry.m_ban_until = 1'600'000'000 + seconds;
        bans[CSubNet{address}] = entry;
        return true;
    }
    bool unbanSubnet(const CSubNet& subnet) override { return bans.erase(subnet) > 0; }
    bool disconnectPeerByAddress(const CNetAddr& address) override
    {
        disconnected_addresses.push_back(address.ToStringAddr());
        return true;
    }
    bool disconnectPeerById(NodeId id) override
    {
        disconnected_ids.push_back(id);
        return true;
    }
    bool networkEnabled() override { return network_enabled; }
    size_t peerCount(ConnectionDirection flags) override
    {
        size_t count{0};
        if ((static_cast<int>(flags) & static_cast<int>(ConnectionDirection::In)) != 0) count += peers_in;
        if ((static_cast<int>(flags) & static_cast<int>(ConnectionDirection::Out)) != 0) count += peers_out;
        return count;
    }
    LocalAddressMap localAddressMap() override { return local_addresses; }
    std::string userAgent() override { return user_agent; }
    int64_t bytesReceived() override { return bytes_received; }
    int64_t bytesSent() override { return bytes_sent; }
    std::vector<std::string> rpcCommandNames() override { return {"getblockcount", "echo", "Stop"}; }

private:
    std::mutex m_slow_mutex;
    std::condition_variable m_slow_cv;
    bool m_slow_released{false};
};

/** An outbound IPv4 peer 10.0.0.<id>:8333. */
inline CNodeStats ConsolePeer(NodeId id)
{
    CNodeStats peer;
    peer.nodeid = id;
    peer.m_addr_name = "10.0.0." + std::to_string(id) + ":8333";
    peer.m_addr = CAddress{LookupNumeric("10.0.0." + std::to_string(id), 8333), NODE_NONE, 100'000'000};
    peer.m_conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
    peer.m_network = NET_IPV4;
    return peer;
}

/** A window on the fake node; the client model is handed over by attach and taken back by the destructor. */
struct ConsoleFixture {
    explicit ConsoleFixture(QWidget* parent = nullptr) : console{std::make_unique<RPCConsole>(node, style.get(), parent)} {}
    ~ConsoleFixture()
    {
        if (console) console->setClientModel(nullptr);
        console.reset();
        client.stopNotifications();
    }
    void attach(int height = 0, int64_t time = 0) { console->setClientModel(&client, height, time, 1.0); }

    template <typename T>
    T* find(const char* name) const
    {
        return console->findChild<T*>(QString::fromLatin1(name));
    }
    QLineEdit* prompt() const { return find<QLineEdit>("lineEdit"); }
    QTextEdit* output() const { return find<QTextEdit>("messagesWidget"); }

    /** The message cell of every row, in order, as plain text with line breaks as "\n". */
    QStringList rows() const
    {
        QStringList texts;
        for (QTextFrame* frame : output()->document()->rootFrame()->childFrames()) {
            auto* table{qobject_cast<QTextTable*>(frame)};
            if (!table || table->columns() < 3) continue;
            const QTextTableCell cell{table->cellAt(0, 2)};
            QTextCursor cursor{cell.firstCursorPosition()};
            cursor.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
            texts.append(cursor.selection().toPlainText());
        }
        return texts;
    }
    /** Types the line and presses Return in the prompt. */
    void enter(const QString& line) const
    {
        prompt()->setText(line);
        QTest::keyClick(prompt(), Qt::Key_Return);
    }

    ConsoleFakeNode node;
    ClientModel client{node, nullptr};
    std::unique_ptr<PlatformStyle> style{PlatformStyle::create(QStringLiteral("other"))};
    std::unique_ptr<RPCConsole> console;
};

#endif // ZELTAR_QT_TEST_RPCCONSOLEFIXTURE_H
