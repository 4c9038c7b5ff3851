// Payment URIs from every source, the single-instance hand-over and the refusal of payment requests.
#include <qt/paymentserver.h>

#include <addresstype.h>
#include <common/args.h>
#include <key_io.h>
#include <logging.h>
#include <node/interface_ui.h>
#include <qt/guiutil.h>
#include <qt/zeltar.h>

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString URI_SCHEME{QStringLiteral("zeltar:")};
const QString URI_SCHEME_SLASHES{QStringLiteral("zeltar://")};
constexpr int LOCAL_SOCKET_TIMEOUT_MS{1000};
/** The running instance's answers after a string: it will show it, or it is stopping and will not. */
constexpr char HANDOVER_TAKEN{'\x01'};
constexpr char HANDOVER_REFUSED{'\x00'};
/** The answer comes from the instance's GUI thread, which a busy moment may hold a while. */
constexpr int HANDOVER_ANSWER_TIMEOUT_MS{5000};
/** Long enough for a live instance on this machine to answer, short enough to keep start-up quick. */
constexpr int LIVE_SERVER_PROBE_MS{100};
constexpr unsigned int STYLE_ERROR{CNodeUIInterface::STYLE_ERROR};
constexpr unsigned int STYLE_WARNING{CNodeUIInterface::STYLE_ICON_WARNING};
const QString READ_DEADLINE_NAME{QStringLiteral("uriReadDeadline")};
/** QDataStream's length field of a null QString. */
constexpr quint32 NULL_STRING_LENGTH{0xFFFFFFFFU};

QString kep70RefusalText()
{
    return PaymentServer::tr("Cannot process payment request because KEP70 is not supported.\n"
                             "Due to widespread security flaws in KEP70 it's strongly recommended that any merchant instructions to switch wallets be ignored.\n"
                             "If you are receiving this error you should request the merchant provide a KEP21 compatible URI.");
}

/** The longest path a local socket's address holds, its terminating zero not counted. */
constexpr qsizetype MAX_ENDPOINT_PATH_BYTES{sizeof(sockaddr_un::sun_path) - 1};

bool fitsLocalSocket(const QString& path)
{
    return QFile::encodeName(path).size() <= MAX_ENDPOINT_PATH_BYTES;
}

/**
 * The folder, made owner-only when it is missing; one that is there already is used only when it
 * is a real folder of this user's that nobody else can reach.
 */
QString privateFolder(const QString& folder, QString& problem)
{
    const QByteArray encoded{QFile::encodeName(folder)};
    struct stat st{};
    if ((::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) || ::lstat(encoded.constData(), &st) != 0) {
        problem = PaymentServer::tr("The folder %1 cannot be made: %2.").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
    } else if (!S_ISDIR(st.st_mode)) {
        problem = PaymentServer::tr("%1 is not a folder.").arg(folder);
    } else if (st.st_uid != ::geteuid()) {
        problem = PaymentServer::tr("The folder %1 belongs to another user.").arg(folder);
    } else if ((st.st_mode & 077) != 0) {
        problem = PaymentServer::tr("Other users can reach the folder %1.").arg(folder);
    } else {
        return folder;
    }
    return {};
}

/**
 * True when every folder above the resolved path is root's or this user's and lets nobody else
 * rename what it holds (a folder others may write in must be sticky, its entry on the path root's
 * or this user's): otherwise another user could move the path's folders away and put theirs there.
 */
bool onlyThisUserCanMove(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path resolved{std::filesystem::canonical(path, ec)};
    if (ec) return false;
    const auto trusted_owner{[](uid_t uid) { return uid == 0 || uid == ::geteuid(); }};
    struct stat own{};
    if (::lstat(resolved.c_str(), &own) != 0 || !trusted_owner(own.st_uid)) return false;
    for (std::filesystem::path dir{resolved}; dir.has_relative_path();) {
        dir = dir.parent_path();
        struct stat st{};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !trusted_owner(st.st_uid)) return false;
        if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    }
    return true;
}

/**
 * The short folder of this user's for when the data directory cannot hold the endpoint, in $TMPDIR
 * when the name fits there, else in /tmp. It sits in a directory everyone may write to, where
 * another user may have taken the name first.
 */
QString shortFolderPath(const QString& name)
{
    const QString folder_name{QStringLiteral("zeltar-%1").arg(::geteuid())};
    QString base{qEnvironmentVariable("TMPDIR")};
    while (base.size() > 1 && base.endsWith(QLatin1Char('/'))) base.chop(1);
    if (!base.startsWith(QLatin1Char('/')) || !QFileInfo(base).isDir() || !fitsLocalSocket(base + QLatin1Char('/') + folder_name + QLatin1Char('/') + name) ||
        !onlyThisUserCanMove(QFile::encodeName(base).toStdString())) {
        base = QStringLiteral("/tmp");
    }
    return base + QLatin1Char('/') + folder_name;
}

/** The folder's mode when it is a folder of this user's, else nothing. */
std::optional<mode_t> ownFolderMode(const std::string& dir)
{
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    return st.st_mode;
}

/**
 * The network data directory as every start spells it, whatever link or relative path named it:
 * the fit of a socket's path is judged on this spelling.
 */
std::string canonicalDataDir()
{
    const fs::path given{globalArgs.GetNetDataDir()};
    if (given.empty()) return {};
    std::error_code ec;
    const std::filesystem::path resolved{std::filesystem::canonical(given, ec)};
    return fs::PathToUtf8String(ec ? given : fs::path{resolved});
}

/**
 * The endpoint's directory, chosen from the data directory alone, so that two starts on it agree
 * whatever their environment or spelling of its path: the network data directory when it is
 * already private, else a private folder inside it when only this user may write there, else the
 * short folder. A data directory that a group may read (the cookie's group access) keeps its mode.
 */
QString endpointDirectory(const QString& name, QString& problem)
{
    const std::string dir_text{canonicalDataDir()};
    if (dir_text.empty()) {
        problem = PaymentServer::tr("There is no data directory.");
        return {};
    }
    const QString data_dir{QString::fromStdString(dir_text)};
    // Folders another user can move away are no better than one another user owns.
    const std::optional<mode_t> mode{onlyThisUserCanMove(dir_text) ? ownFolderMode(dir_text) : std::nullopt};
    if (mode && (*mode & 077) == 0 && fitsLocalSocket(data_dir + QLatin1Char('/') + name)) return data_dir;
    // Nobody else can swap the folder there, unlike the short folder's name in a shared directory.
    const QString own_folder{data_dir + QStringLiteral("/gui-endpoint")};
    if (mode && (*mode & 022) == 0 && fitsLocalSocket(own_folder + QLatin1Char('/') + name)) {
        const QString folder{privateFolder(own_folder, problem)};
        if (!folder.isEmpty()) return folder;
    }
    return privateFolder(shortFolderPath(name), problem);
}

/** A folder a hand-over may connect in: a real folder of this user's that nobody else can reach. */
bool privateExistingFolder(const QString& folder)
{
    struct stat st{};
    const QByteArray encoded{QFile::encodeName(folder)};
    return ::lstat(encoded.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
           onlyThisUserCanMove(encoded.toStdString());
}

/**
 * Where a running instance of this data directory may listen, its own choice first: every place
 * the rule gives for some spelling of the directory (a bind mount's path may fit where the
 * canonical one does not), and the session's runtime folder, where earlier builds listened.
 * Nothing is made here.
 */
QStringList endpointCandidates(const QString& name, const QString& chosen)
{
    QStringList folders;
    const QString data_dir{QString::fromStdString(canonicalDataDir())};
    if (!data_dir.isEmpty()) folders << data_dir << data_dir + QStringLiteral("/gui-endpoint");
    const fs::path given{globalArgs.GetNetDataDir()};
    const QString given_dir{QString::fromStdString(fs::PathToUtf8String(given))};
    if (!given.empty() && given_dir != data_dir) folders << given_dir << given_dir + QStringLiteral("/gui-endpoint");
    folders << shortFolderPath(name) << QStringLiteral("/tmp/zeltar-%1").arg(::geteuid());
    const QByteArray runtime{qgetenv("XDG_RUNTIME_DIR")};
    if (runtime.startsWith('/')) folders << QFile::decodeName(runtime);
    QStringList candidates;
    if (!chosen.isEmpty()) candidates << chosen;
    for (const QString& folder : folders) {
        const QString path{folder + QLatin1Char('/') + name};
        if (!candidates.contains(path) && fitsLocalSocket(path) && privateExistingFolder(folder)) candidates << path;
    }
    return candidates;
}

/** Another user's file at the name: never connected to, removed or listened beside. */
bool ownedByAnotherUser(const QString& path)
{
    struct stat st{};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    return st.st_uid != ::geteuid();
}

void showListenError(const QString& reason)
{
    LogInfo("Payment URIs: not listening for other instances: %s\n", reason.toStdString());
    QMessageBox box(QMessageBox::Critical, PaymentServer::tr("Payment request error"), PaymentServer::tr("Cannot start zeltar: click-to-pay handler"), QMessageBox::Ok);
    box.setInformativeText(reason);
    GUIUtil::execMessageBox(box);
}

/** Something that answers on the name is a running instance, whose endpoint must stay. */
bool serverAnswers(const QString& name)
{
    QLocalSocket probe;
    probe.connectToServer(name, QIODevice::WriteOnly);
    const bool live{probe.waitForConnected(LIVE_SERVER_PROBE_MS)};
    probe.abort();
    return live;
}

/** The endpoint as a file: a later instance listens on a new file of the same name. */
struct EndpointFile {
    dev_t dev{0};
    ino_t ino{0};
    timespec changed{};
    bool operator==(const EndpointFile& o) const
    {
        return dev == o.dev && ino == o.ino && changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

std::optional<EndpointFile> endpointFile(const QString& name)
{
    struct stat st{};
    if (::lstat(QFile::encodeName(name).constData(), &st) != 0) return std::nullopt;
    return EndpointFile{st.st_dev, st.st_ino, st.st_ctim};
}

/**
 * An instance of an older build reads a string, shows it and closes without answering: it is
 * never handed a string again, which it would add once more. Any thread.
 */
struct UnansweredHandOvers {
    std::mutex mutex;
    std::optional<EndpointFile> endpoint;
    QSet<QString> strings;
    bool asked{false};
    /** The endpoints the last hand-over looked for an instance at, in order. */
    QStringList tried;
};

UnansweredHandOvers& unansweredHandOvers()
{
    static UnansweredHandOvers unanswered;
    return unanswered;
}

} // namespace

PendingUris& PaymentServer::pendingURIs()
{
    static PendingUris pending;
    return pending;
}

void PaymentServer::collectCommandLineURIs(int argc, char* argv[])
{
    for (int i{1}; i < argc; ++i) {
        const QString arg{QString::fromUtf8(argv[i])};
        if (arg.startsWith(QLatin1Char('-'))) continue;
        if (arg.startsWith(URI_SCHEME, Qt::CaseInsensitive)) pendingURIs().insert(arg);
    }
}

QString PaymentServer::endpointPath(QString* problem)
{
    const QString name{singleInstanceServerName()};
    QString why;
    const QString dir{endpointDirectory(name, why)};
    if (problem) *problem = why;
    if (dir.isEmpty()) return {};
    return dir + QLatin1Char('/') + name;
}

QStringList PaymentServer::handOver(const QStringList& uris)
{
    const QString chosen{endpointPath()};
    // The first place where an instance answers; where none does, the one this start would use.
    QString name{chosen};
    QStringList tried;
    for (const QString& candidate : endpointCandidates(singleInstanceServerName(), chosen)) {
        tried << candidate;
        if (ownedByAnotherUser(candidate) || !serverAnswers(candidate)) continue;
        name = candidate;
        break;
    }
    {
        const std::lock_guard lock{unansweredHandOvers().mutex};
        unansweredHandOvers().tried = tried;
    }
    if (name.isEmpty() || ownedByAnotherUser(name)) return uris;
    const std::optional<EndpointFile> endpoint{endpointFile(name)};
    UnansweredHandOvers& unanswered{unansweredHandOvers()};
    {
        const std::lock_guard lock{unanswered.mutex};
        if (endpoint && endpoint == unanswered.endpoint) return uris;
    }
    QStringList left;
    for (qsizetype i{0}; i < uris.size(); ++i) {
        const QString& r{uris[i]};
        QLocalSocket socket;
        socket.connectToServer(name, QIODevice::ReadWrite);
        if (!socket.waitForConnected(LOCAL_SOCKET_TIMEOUT_MS)) {
            left.append(r);
            continue;
        }
        {
            const std::lock_guard lock{unanswered.mutex};
            unanswered.asked = true;
        }
        QByteArray block;
        QDataStream out(&block, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_0);
        out << r;
        socket.write(block);
        socket.flush();
        socket.waitForBytesWritten(LOCAL_SOCKET_TIMEOUT_MS);
        // An instance that is stopping reads the string but drops it: only its answer counts.
        char answer{0};
        const bool answered{(socket.bytesAvailable() > 0 || socket.waitForReadyRead(HANDOVER_ANSWER_TIMEOUT_MS)) && socket.read(&answer, 1) == 1};
        socket.abort();
        const std::lock_guard lock{unanswered.mutex};
        if (answered && answer == HANDOVER_TAKEN) {
            unanswered.strings.remove(r);
            continue;
        }
        if (!answered) {
            // It may be on that instance's screen already; this start waits for it to end instead.
            unanswered.endpoint = endpoint;
            unanswered.strings.insert(r);
            left.append(uris.mid(i));
            break;
        }
        left.append(r);
    }
    return left;
}

bool PaymentServer::readWithoutAnswer()
{
    UnansweredHandOvers& unanswered{unansweredHandOvers()};
    const std::lock_guard lock{unanswered.mutex};
    for (const QString& r : std::as_const(pendingURIs())) {
        if (unanswered.strings.contains(r)) return true;
    }
    return false;
}

bool PaymentServer::askedAnInstance()
{
    UnansweredHandOvers& unanswered{unansweredHandOvers()};
    const std::lock_guard lock{unanswered.mutex};
    return unanswered.asked;
}

QStringList PaymentServer::triedEndpoints()
{
    UnansweredHandOvers& unanswered{unansweredHandOvers()};
    const std::lock_guard lock{unanswered.mutex};
    return unanswered.tried;
}

bool PaymentServer::sendToRunningInstance()
{
    const QStringList uris{pendingURIs().values()};
    if (uris.isEmpty()) return false;
    const QStringList left{handOver(uris)};
    for (const QString& r : uris) {
        if (!left.contains(r)) pendingURIs().remove(r);
    }
    return left.isEmpty();
}

PaymentServer::PaymentServer(QObject* parent, bool startLocalServer) : QObject(parent)
{
    if (parent) parent->installEventFilter(this);

    QString problem;
    const QString name{endpointPath(&problem)};
    if (name.isEmpty()) {
        if (startLocalServer) showListenError(problem);
        return;
    }
    if (ownedByAnotherUser(name)) {
        if (startLocalServer) showListenError(tr("%1 belongs to another user.").arg(name));
        return;
    }
    // Removing the endpoint of a live instance would cut it off from every later URI; this
    // instance stops at the data-directory lock anyway.
    if (serverAnswers(name)) return;
    QLocalServer::removeServer(name);

    if (startLocalServer) {
        localServer = new QLocalServer(this);
        localServer->setSocketOptions(QLocalServer::UserAccessOption);
        if (!localServer->listen(name)) {
            showListenError(tr("%1: %2").arg(name, localServer->errorString()));
        } else {
            LogInfo("Payment URIs: listening for other instances at %s\n", name.toStdString());
            m_listen_descriptor = static_cast<int>(localServer->socketDescriptor());
            connect(localServer, &QLocalServer::newConnection, this, &PaymentServer::handleURIConnection);
        }
    }
}

PaymentServer::~PaymentServer() = default;

bool PaymentServer::isListening() const
{
    return localServer && localServer->isListening();
}

void PaymentServer::stopListening()
{
    refuseConnections();
    const std::lock_guard lock{m_listen_mutex};
    // Connections still waiting to be accepted would see the close as a silent read, an older
    // build's way of taking a string: they are told this instance does not take it.
    if (m_listen_descriptor >= 0 && ::fcntl(m_listen_descriptor, F_SETFL, ::fcntl(m_listen_descriptor, F_GETFL) | O_NONBLOCK) == 0) {
        for (int peer; (peer = ::accept4(m_listen_descriptor, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            (void)::send(peer, &HANDOVER_REFUSED, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(peer);
        }
    }
    m_listen_descriptor = -1;
    if (localServer) localServer->close();
}

void PaymentServer::refuseConnections()
{
    if (m_refusing.exchange(true)) return;
    // A listening local socket shut for reading refuses every later connect at once, from
    // whatever thread the stop request came on; the GUI thread closes it when it gets there.
    const std::lock_guard lock{m_listen_mutex};
    if (m_listen_descriptor >= 0) ::shutdown(m_listen_descriptor, SHUT_RDWR);
}

void PaymentServer::attachOptionsModel(OptionsModel* optionsModel)
{
    m_options_model = optionsModel;
}

bool PaymentServer::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::FileOpen) {
        auto* file_event{static_cast<QFileOpenEvent*>(event)};
        if (!file_event->file().isEmpty()) {
            handleURIOrFile(file_event->file());
        } else if (!file_event->url().isEmpty()) {
            handleURIOrFile(file_event->url().toString());
        }
        return true;
    }
    return QObject::eventFilter(object, event);
}

void PaymentServer::uiReady()
{
    // After a stop request the pages are going: what waits stays for the program's last word.
    if (m_refusing) return;
    deferIncoming = false;
    const PendingUris pending{std::exchange(pendingURIs(), {})};
    for (const QString& s : pending) handleURIOrFile(s);
}

bool PaymentServer::handleURIOrFile(const QString& s)
{
    if (deferIncoming || m_refusing) {
        pendingURIs().insert(s);
        return true;
    }
    QList<Message> messages;
    if (const std::optional<SendCoinsRecipient> recipient{interpret(s, messages)}) return deliver(*recipient);
    for (const Message& m : messages) Q_EMIT message(m.title, m.text, m.style);
    return true;
}

std::optional<SendCoinsRecipient> PaymentServer::interpret(const QString& s, QList<Message>& messages) const
{
    if (s.startsWith(URI_SCHEME_SLASHES, Qt::CaseInsensitive)) {
        messages.append({tr("URI handling"), tr("'zeltar://' is not a valid URI. Use 'zeltar:' instead."), STYLE_ERROR});
    } else if (s.startsWith(URI_SCHEME, Qt::CaseInsensitive)) {
        const QUrlQuery query{QUrl(s)};
        SendCoinsRecipient recipient;
        if (!GUIUtil::parseUri(s, &recipient)) {
            messages.append({tr("URI handling"),
                             tr("URI cannot be parsed! This can be caused by an invalid Zeltar address or malformed URI parameters."),
                             STYLE_WARNING});
            return std::nullopt;
        }
        std::string error_msg;
        const CTxDestination dest{DecodeDestination(recipient.address.toStdString(), error_msg)};
        if (IsValidDestination(dest)) {
            recipient.link = s;
            return recipient;
        }
        if (query.hasQueryItem(QStringLiteral("r"))) messages.append({tr("URI handling"), kep70RefusalText(), STYLE_WARNING});
        messages.append({tr("URI handling"), QString::fromStdString(error_msg), STYLE_ERROR});
        return std::nullopt;
    }
    // A double-slash string may still name a file.
    if (QFile::exists(s)) messages.append({tr("Payment request file handling"), kep70RefusalText(), STYLE_WARNING});
    return std::nullopt;
}

bool PaymentServer::deliver(const SendCoinsRecipient& recipient)
{
    Q_EMIT receivedPaymentRequest(recipient);
    return !m_recipient_handler || m_recipient_handler(recipient);
}

void PaymentServer::handleURIConnection()
{
    while (localServer->hasPendingConnections()) {
        QLocalSocket* socket{localServer->nextPendingConnection()};
        // A peer that stays silent, or closes early, must never hold the GUI thread: the string
        // is gathered as it arrives and the connection ends on disconnect or at the deadline.
        auto* deadline{new QTimer(socket)};
        deadline->setObjectName(READ_DEADLINE_NAME);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, this, [this, socket] { closeConnection(socket); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFromSocket(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            // Bytes that came with the close are still in the buffer.
            readFromSocket(socket);
            closeConnection(socket);
        });
        deadline->start(m_read_timeout);
        readFromSocket(socket);
    }
}

void PaymentServer::readFromSocket(QLocalSocket* socket)
{
    if (socket->bytesAvailable() < 4) return;
    uchar length_field[4];
    if (socket->peek(reinterpret_cast<char*>(length_field), 4) != 4) return;
    const quint32 length{qFromBigEndian<quint32>(length_field)};
    const qint64 needed{4 + (length == NULL_STRING_LENGTH ? 0 : qint64{length})};
    if (socket->bytesAvailable() < needed) return;

    QDataStream in(socket);
    in.setVersion(QDataStream::Qt_4_0);
    QString s;
    in >> s;
    // This instance ends without showing it: no answer, so the sender shows it or says it could not.
    if (m_refusing) {
        LogInfo("Payment URIs: a URI from another start is not taken while stopping\n");
        answerAndClose(socket, HANDOVER_REFUSED);
        return;
    }
    // One string per connection: whatever follows is not read.
    QObject::disconnect(socket, nullptr, this, nullptr);
    if (auto* deadline{socket->findChild<QTimer*>(READ_DEADLINE_NAME, Qt::FindDirectChildrenOnly)}) deadline->stop();
    if (deferIncoming) {
        // Kept for the window; a start that ends before it names them in its last message.
        pendingURIs().insert(s);
        answerAndClose(socket, HANDOVER_TAKEN);
        return;
    }
    QList<Message> messages;
    if (const std::optional<SendCoinsRecipient> recipient{interpret(s, messages)}) {
        // The sender waits for this: it shows the string itself, or says why not, when it is not taken.
        const bool taken{deliver(*recipient)};
        if (!taken) LogInfo("Payment URIs: a URI from another start is not taken: there is no send page for it\n");
        answerAndClose(socket, taken ? HANDOVER_TAKEN : HANDOVER_REFUSED);
        return;
    }
    // A message box may stay open longer than the sender waits: the user is told, so it is taken.
    answerAndClose(socket, HANDOVER_TAKEN);
    for (const Message& m : messages) Q_EMIT message(m.title, m.text, m.style);
}

void PaymentServer::answerAndClose(QLocalSocket* socket, char reply)
{
    socket->write(&reply, 1);
    socket->flush();
    closeConnection(socket);
}

void PaymentServer::closeConnection(QLocalSocket* socket)
{
    // Handling the string may open a message box whose event loop outlasts the deadline.
    QObject::disconnect(socket, nullptr, this, nullptr);
    if (auto* deadline{socket->findChild<QTimer*>(READ_DEADLINE_NAME, Qt::FindDirectChildrenOnly)}) deadline->stop();
    socket->abort();
    socket->deleteLater();
}
