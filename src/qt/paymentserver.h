// The GUI's entry point for "zeltar:" payment URIs: from the command line, from a second instance
// over a local socket, from the open-URI dialog and from file-open events. Holds everything back
// until uiReady, then turns each URI into a recipient for the send page (never a payment by
// itself) and refuses payment-request files. GUI thread only; a child of the application object.
#ifndef ZELTAR_QT_PAYMENTSERVER_H
#define ZELTAR_QT_PAYMENTSERVER_H

#include <qt/sendcoinsrecipient.h>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>

class OptionsModel;
class QEvent;
class QLocalServer;
class QLocalSocket;

/** How long a connection may take to deliver its one string before it is closed. */
inline constexpr std::chrono::milliseconds URI_READ_TIMEOUT{30000};

/** Strings each kept once, in the order they first came: the order the user clicked them in. */
class PendingUris
{
public:
    PendingUris() = default;
    PendingUris(std::initializer_list<QString> strings)
    {
        for (const QString& s : strings) insert(s);
    }
    void insert(const QString& s)
    {
        if (!m_strings.contains(s)) m_strings.append(s);
    }
    void remove(const QString& s) { m_strings.removeAll(s); }
    bool contains(const QString& s) const { return m_strings.contains(s); }
    bool isEmpty() const { return m_strings.isEmpty(); }
    qsizetype size() const { return m_strings.size(); }
    void clear() { m_strings.clear(); }
    const QStringList& values() const { return m_strings; }
    QStringList::const_iterator begin() const { return m_strings.begin(); }
    QStringList::const_iterator end() const { return m_strings.end(); }
    bool operator==(const PendingUris& other) const { return m_strings == other.m_strings; }

private:
    QStringList m_strings;
};

class PaymentServer : public QObject
{
    Q_OBJECT

public:
    /** The application makes it with itself as parent, so it also filters the application's events. */
    PaymentServer(QObject* parent, bool startLocalServer = true);
    ~PaymentServer() override;

    /** Puts the command line's "zeltar:" arguments into the pending set. */
    static void collectCommandLineURIs(int argc, char* argv[]);
    /**
     * The single-instance endpoint: the name rule's file in a directory only this user can reach,
     * on a path short enough for a local socket. Empty when there is no such place; problem then says why.
     */
    static QString endpointPath(QString* problem = nullptr);
    /**
     * Hands each string to a running instance of this data directory, one connection each; a
     * string counts as handed only when the instance answers that it took it. Returns those not
     * handed. Any thread.
     */
    static QStringList handOver(const QStringList& uris);
    /**
     * True when a string still pending was read by an instance that closed without answering
     * (an older build, which shows it): it is not handed to that instance again.
     */
    static bool readWithoutAnswer();
    /** True once a hand-over reached a running instance, whatever it answered. */
    static bool askedAnInstance();
    /** Where the last hand-over looked for a running instance, in order. */
    static QStringList triedEndpoints();
    /** True when there were pending URIs and every one was handed over; those not handed stay pending. */
    static bool sendToRunningInstance();
    /** The process-wide strings waiting for uiReady (and the command line's URIs), in arrival order. */
    static PendingUris& pendingURIs();

    bool eventFilter(QObject* object, QEvent* event) override;
    void attachOptionsModel(OptionsModel* optionsModel);

    bool isListening() const;
    /**
     * From a stop request on: a later start finds no instance to hand its URIs to (this one would
     * drop them as it ends); the endpoint is closed.
     */
    void stopListening();
    /**
     * Any thread, the moment a stop is requested: connections are refused from now on, and a
     * string read from one already open is not acknowledged, so its sender knows it was not taken.
     */
    void refuseConnections();
    /**
     * Who takes a valid recipient: true once it is on a send page or kept where it will be shown.
     * Without one, every recipient counts as taken. A string from another start is answered by it.
     */
    void setRecipientHandler(std::function<bool(const SendCoinsRecipient&)> handler) { m_recipient_handler = std::move(handler); }
    /** Tests wait less than a person's peer would be given. */
    void setReadTimeoutForTesting(std::chrono::milliseconds timeout) { m_read_timeout = timeout; }

Q_SIGNALS:
    /** Every valid recipient, as it arrives (before the recipient handler takes it). */
    void receivedPaymentRequest(SendCoinsRecipient recipient);
    void message(const QString& title, const QString& message, unsigned int style);

public Q_SLOTS:
    void uiReady();
    /**
     * False only when a valid recipient was not taken; a string that leads to a message counts as
     * taken, as the user is told what became of it.
     */
    bool handleURIOrFile(const QString& s);
    void handleURIConnection();

private:
    struct Message {
        QString title;
        QString text;
        unsigned int style;
    };
    /** What the string leads to: a recipient, or the messages that say why there is none. */
    std::optional<SendCoinsRecipient> interpret(const QString& s, QList<Message>& messages) const;
    bool deliver(const SendCoinsRecipient& recipient);
    void readFromSocket(QLocalSocket* socket);
    void answerAndClose(QLocalSocket* socket, char reply);
    void closeConnection(QLocalSocket* socket);

    bool deferIncoming{true};
    QLocalServer* localServer{nullptr};
    std::atomic<bool> m_refusing{false};
    /** Guards the listening descriptor between refuseConnections (any thread) and its close. */
    std::mutex m_listen_mutex;
    int m_listen_descriptor{-1};
    OptionsModel* m_options_model{nullptr};
    std::chrono::milliseconds m_read_timeout{URI_READ_TIMEOUT};
    std::function<bool(const SendCoinsRecipient&)> m_recipient_handler;
};

#endif // ZELTAR_QT_PAYMENTSERVER_H
