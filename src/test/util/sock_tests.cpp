/*
 * Exercises the socket wrapper over local socket pairs, loopback TCP connections and a scripted
 * fake: a test acts at one end, then checks the bytes at the other, the reported events or the
 * exact error text. Two derived classes override Send, Recv and Wait, so the blocking operations
 * SendComplete and RecvUntilTerminator can be watched through the virtual calls they make.
 * ErrorText turns a thrown exception into its text and gives "no exception" on success. The
 * helpers that drain a socket rely on it being non-blocking.
 */
#include <util/sock.h>

#include <logging.h>
#include <test/util/error_text.h>
#include <test/util/log_capture.h>
#include <test/util/tcp_pair.h>
#include <tinyformat.h>
#include <util/syserror.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {
// Both ends of one connection, each owned separately, so a test can close or move out one end
// while the other stays usable. local is null where a test keeps that end elsewhere.
struct SockPair {
    std::unique_ptr<Sock> local;
    std::unique_ptr<Sock> peer;
};

// Returns 0 and leaves two connected descriptors for the caller to own, or -1 with errno set.
// Without SOCK_NONBLOCK, ReadWaiting would hang on an empty socket instead of stopping.
int RawSocketPair(int fds[2])
{
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
}

SockPair UnixPair()
{
    int fds[2];
    if (RawSocketPair(fds) != 0) ADD_FAILURE() << "socketpair: " << FormatSystemError(errno);
    return {std::make_unique<Sock>(fds[0]), std::make_unique<Sock>(fds[1])};
}

/** Both ends of a connection on 127.0.0.1, non-blocking, made by the node's own factory. */
SockPair TcpPair()
{
    auto [client, accepted]{LoopbackTcpPair()};
    return {std::move(client), std::move(accepted)};
}

using PairMaker = SockPair (*)();
// Tests that loop over this run their body once per transport and call the maker again for each
// block, because a block may close or empty its ends.
const std::vector<std::pair<std::string, PairMaker>> PAIR_KINDS{{"socket pair", UnixPair}, {"TCP on 127.0.0.1", TcpPair}};

void WriteAll(const Sock& sock, const std::string& bytes)
{
    // Never set, so only the 10 s limit or a socket error can cut the write short, and both
    // surface as an exception.
    CThreadInterrupt never;
    sock.SendComplete(std::span<const char>{bytes}, 10s, never);
}

/** Every byte waiting in the socket now, without waiting for more. */
std::string ReadWaiting(const Sock& sock)
{
    std::string out;
    char buf[65536];
    // Ends on 0 (the peer closed) as well as on -1 (nothing waiting, or an error), so the result
    // alone does not tell these apart.
    for (ssize_t n; (n = sock.Recv(buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

/** Reads until count bytes arrived, waiting as needed. */
std::string ReadExactly(const Sock& sock, size_t count)
{
    std::string out;
    char buf[65536];
    // Keeps a test from hanging when the bytes never come; the caller then gets a string shorter
    // than count.
    const auto give_up{std::chrono::steady_clock::now() + 30s};
    while (out.size() < count && std::chrono::steady_clock::now() < give_up) {
        // Asks for no more than is still missing, so bytes beyond count stay in the socket.
        const ssize_t n{sock.Recv(buf, std::min(sizeof(buf), count - out.size()), 0)};
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else {
            // Reached on any failed receive; the loop then tries again until give_up.
            sock.Wait(MAX_WAIT_FOR_IO, Sock::RECV);
        }
    }
    return out;
}

/** The descriptor a Sock wraps, found through its comparison; -1 when it wraps none below 65536. */
int DescriptorOf(const Sock& sock)
{
    // The system hands out the lowest free number, so counting up from 0 finds an open descriptor
    // early.
    for (int candidate{0}; candidate < 65536; ++candidate) {
        if (sock == candidate) return candidate;
    }
    return -1;
}

// get_cmd picks the flag set: F_GETFD for FD_CLOEXEC, F_GETFL for O_NONBLOCK. A failed fcntl
// returns -1, which has every bit set, so it is ruled out before the mask is applied; otherwise a
// closed descriptor would seem to carry the flag.
bool HasFlag(int fd, int get_cmd, int flag)
{
    const int flags{::fcntl(fd, get_cmd)};
    return flags != -1 && (flags & flag) != 0;
}

/** A real socket that counts the calls of its operations and can act between waits. */
class CountingSock : public Sock
{
public:
    explicit CountingSock(SOCKET s) : Sock{s} {}
    ssize_t Send(const void* data, size_t len, int flags) const override
    {
        ++sends;
        return Sock::Send(data, len, flags);
    }
    ssize_t Recv(void* buf, size_t len, int flags) const override
    {
        ++recvs;
        return Sock::Recv(buf, len, flags);
    }
    bool Wait(std::chrono::milliseconds timeout, Event requested, Event* occurred = nullptr) const override
    {
        ++waits;
        if (before_wait) before_wait();
        return Sock::Wait(timeout, requested, occurred);
    }
    // Mutable because the operations being counted are const. Plain integers are enough, as the
    // tests that read them use the socket from one thread.
    mutable int sends{0};
    mutable int recvs{0};
    mutable int waits{0};
    // Runs inside Wait, before the real wait begins, so bytes it writes to the peer are already
    // there to end that wait. Left empty, it is skipped.
    std::function<void()> before_wait;
};

// Like SockPair, but local keeps its derived type so that a test can read the counters and set
// before_wait.
struct CountingPair {
    std::unique_ptr<CountingSock> local;
    std::unique_ptr<Sock> peer;
};

// Only local counts. The peer is a plain Sock, so filling or draining the connection from that end
// leaves the counters alone.
CountingPair CountingUnixPair()
{
    int fds[2];
    if (RawSocketPair(fds) != 0) ADD_FAILURE() << "socketpair: " << FormatSystemError(errno);
    return {std::make_unique<CountingSock>(fds[0]), std::make_unique<Sock>(fds[1])};
}

/** A socket with no system behind it: sends one byte per call, serves scripted bytes, honours MSG_PEEK. */
class ScriptedSock : public Sock
{
public:
    // A real descriptor, so the base class has something of its own to close.
    ScriptedSock() : Sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)} {}
    // Takes one byte whatever the length, which forces the caller through its partial-send path.
    // The check for 0 comes before the byte is read, so an empty buffer's pointer is never
    // dereferenced.
    ssize_t Send(const void* data, size_t len, int) const override
    {
        ++sends;
        if (len == 0) return 0;
        sent.push_back(*static_cast<const char*>(data));
        return 1;
    }
    // Bytes on hand are served first, even when closed is set. With none left, closed gives 0 for
    // end of stream; otherwise the result is -1 with EAGAIN, which is what sends a caller to Wait.
    ssize_t Recv(void* buf, size_t len, int flags) const override
    {
        if (incoming.empty()) {
            if (closed) return 0;
            errno = EAGAIN;
            return -1;
        }
        size_t n{std::min(len, incoming.size())};
        // The limit spares peeks, so a peek can show more than the next read delivers: with
        // "abc\n" and a limit of 2, the peek gives 4 bytes and the read 2.
        if (!(flags & MSG_PEEK)) n = std::min(n, short_read_limit);
        std::copy_n(incoming.begin(), n, static_cast<char*>(buf));
        // A peek leaves the bytes in place for the read that follows it.
        if (!(flags & MSG_PEEK)) incoming.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    // Returns at once and reports the requested events as having occurred, whatever the timeout. A
    // call moves at most one pending piece into incoming, and only when incoming is empty, so
    // unread bytes are not overwritten.
    bool Wait(std::chrono::milliseconds, Event requested, Event* occurred = nullptr) const override
    {
        waited.push_back(requested);
        if (incoming.empty() && !closed && !pending.empty()) {
            incoming = pending.front();
            pending.erase(pending.begin());
        }
        if (occurred != nullptr) *occurred = requested;
        return true;
    }
    mutable std::string sent;
    mutable std::string incoming;
    /** Pieces that arrive one per wait. */
    mutable std::vector<std::string> pending;
    mutable std::vector<Event> waited;
    mutable int sends{0};
    bool closed{false};
    // The default places no cap on a read.
    size_t short_read_limit{SIZE_MAX};
};

/** Puts the default factory back however the test ends. */
struct FactoryRestorer {
    // CreateSock outlives the test, so a replacement left there would refer to locals of a
    // finished test. A destructor also runs when a failed ASSERT returns early.
    ~FactoryRestorer() { CreateSock = CreateSockOS; }
};
} // namespace

TEST(SockOwnership, MoveTransfersTheDescriptorAndEmptiesTheSource)
{
    int fds[2];
    ASSERT_EQ(RawSocketPair(fds), 0);
    Sock peer{fds[1]};
    Sock first{fds[0]};
    EXPECT_TRUE(first == fds[0]);

    Sock second{std::move(first)};
    EXPECT_TRUE(second == fds[0]);
    // Looks at a moved-from object on purpose: were it not emptied, both destructors would close
    // the same number.
    EXPECT_TRUE(first == INVALID_SOCKET);

    // Starts without a descriptor, so this assignment has nothing to close; the next test covers a
    // target that owns one.
    Sock third{INVALID_SOCKET};
    third = std::move(second);
    EXPECT_TRUE(third == fds[0]);
    EXPECT_TRUE(second == INVALID_SOCKET);
    EXPECT_FALSE(third == fds[1]);
    // The descriptor survived both moves open.
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
}

TEST(SockOwnership, MoveAssignmentOntoAnOwnerClosesItsOldDescriptorFirst)
{
    int fds[2];
    ASSERT_EQ(RawSocketPair(fds), 0);
    {
        Sock target{fds[0]};
        Sock source{fds[1]};
        target = std::move(source);
        // Cleared first so that the EBADF checked below can only come from this fcntl call.
        errno = 0;
        // F_GETFD serves as a test for being open. It works as long as nothing opens a descriptor
        // in between, because the system would reuse the freed number.
        EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_TRUE(target == fds[1]);
        EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);
    }
    // The destructor closed the one it held.
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

TEST(SockOwnership, CloseReleasesOnceAndAFailedCloseIsLoggedOnceAndForgotten)
{
    // Capturing starts before the first Close, so the count at the end covers every close in the
    // test.
    LogCapture log;
    ASSERT_TRUE(log.started());
    int fds[2];
    ASSERT_EQ(RawSocketPair(fds), 0);

    Sock sound{fds[0]};
    sound.Close();
    EXPECT_TRUE(sound == INVALID_SOCKET);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    // An emptied Sock has nothing to close. A second attempt on the old number would fail and
    // raise the count checked at the end.
    sound.Close();

    {
        Sock behind_its_back{fds[1]};
        // Closes the descriptor without the wrapper knowing, so that its own Close fails with
        // EBADF.
        ASSERT_EQ(::close(fds[1]), 0);
        behind_its_back.Close();
        EXPECT_TRUE(behind_its_back == INVALID_SOCKET);
        // The failed close must still empty the Sock: neither this call nor the destructor at the
        // end of the block may log again. The count is taken after the block for that reason.
        behind_its_back.Close();
    }
    EXPECT_EQ(log.Count("Error closing socket"), 1U);
    // The message must name the descriptor as it was before the failed close, not INVALID_SOCKET.
    EXPECT_EQ(log.Count(tinyformat::FormatToString("Error closing socket %d: %s", fds[1], NetworkErrorString(EBADF))), 1U);
}

TEST(CreateSockOS, PreparesSocketsOfTheNodesFamilies)
{
    // Where created is false a null result is expected, and the two flags after it are not looked
    // at.
    struct Case {
        std::string name;
        int domain;
        int type;
        int protocol;
        bool created;
        bool non_blocking;
        bool no_delay;
    };
    const std::vector<Case> cases{
        {"no family", AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, false, false, false},
        {"TCP over IPv4", AF_INET, SOCK_STREAM, IPPROTO_TCP, true, true, true},
        {"TCP over IPv6", AF_INET6, SOCK_STREAM, IPPROTO_TCP, true, true, true},
        {"UDP over IPv4", AF_INET, SOCK_DGRAM, IPPROTO_UDP, true, true, false},
        {"local stream", AF_UNIX, SOCK_STREAM, 0, true, true, false},
        // Other families are handed back as the system made them.
        {"netlink", AF_NETLINK, SOCK_DGRAM, 0, true, false, false},
        {"a family the system refuses", 12345, SOCK_STREAM, 0, false, false, false},
    };
    LogCapture log;
    ASSERT_TRUE(log.started());
    // The final check expects 0 messages, which would prove little if the category were switched
    // off.
    LogCategoryOn net{KXLog::NET};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.domain == AF_INET6) {
            const int probe{::socket(AF_INET6, SOCK_STREAM, 0)};
            if (probe == -1) continue; // a machine without IPv6
            ::close(probe);
        }
        const auto sock{CreateSockOS(c.domain, c.type, c.protocol)};
        ASSERT_EQ(sock != nullptr, c.created);
        if (!sock) continue;
        const int fd{DescriptorOf(*sock)};
        ASSERT_NE(fd, -1);
        // Close-on-exec is required of every socket made here, netlink included, whereas the next
        // check also demands that O_NONBLOCK is absent where the row says so.
        EXPECT_TRUE(HasFlag(fd, F_GETFD, FD_CLOEXEC));
        EXPECT_EQ(HasFlag(fd, F_GETFL, O_NONBLOCK), c.non_blocking);
        if (c.no_delay) {
            // Starts at 0, so the 1 expected below must have been written by GetSockOpt.
            int value{0};
            socklen_t len{sizeof(value)};
            ASSERT_EQ(sock->GetSockOpt(IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
            EXPECT_EQ(value, 1);
        }
    }
    // No socket was asked to take a TCP option it does not have.
    EXPECT_EQ(log.Count("TCP_NODELAY"), 0U);
}

TEST(CreateSock, AReplacedFactoryServesLaterCallersUntilRestored)
{
    FactoryRestorer restore;
    int fds[2];
    ASSERT_EQ(RawSocketPair(fds), 0);
    Sock peer{fds[1]};
    std::vector<int> asked;
    // Each call would wrap the same fds[0], so this factory may serve only one call; two Socks
    // would otherwise own one descriptor.
    CreateSock = [&](int domain, int type, int protocol) {
        asked = {domain, type, protocol};
        return std::make_unique<Sock>(fds[0]);
    };
    const auto made{CreateSock(AF_INET6, SOCK_STREAM, IPPROTO_TCP)};
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(*made == fds[0]);
    EXPECT_EQ(asked, (std::vector<int>{AF_INET6, SOCK_STREAM, IPPROTO_TCP}));

    CreateSock = CreateSockOS;
    EXPECT_EQ(CreateSock(AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP), nullptr);
    const auto real{CreateSock(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    ASSERT_NE(real, nullptr);
    // made still holds fds[0] open, so the system cannot give that number to a new socket.
    // Equality would mean the replaced factory had answered.
    EXPECT_FALSE(*real == fds[0]);
}

TEST(SockWait, ReportsTheEventsOfOneSocket)
{
    for (const auto& [kind, make_pair] : PAIR_KINDS) {
        SCOPED_TRACE(kind);
        {
            SockPair idle{make_pair()};
            // Begins with all bits set, so the 0 below shows that Wait writes the result even when
            // nothing happened. A timeout also returns true; only the events tell it apart.
            Sock::Event occurred{0xFF};
            EXPECT_TRUE(idle.local->Wait(0ms, Sock::RECV, &occurred));
            EXPECT_EQ(occurred, 0);
            occurred = 0;
            EXPECT_TRUE(idle.local->Wait(0ms, Sock::SEND, &occurred));
            EXPECT_EQ(occurred, Sock::SEND);
            // The event pointer is optional, for callers that only want to wait.
            EXPECT_TRUE(idle.local->Wait(0ms, Sock::RECV | Sock::SEND, nullptr));
        }
        {
            SockPair waiting{make_pair()};
            WriteAll(*waiting.peer, "x");
            Sock::Event occurred{0};
            // Over TCP the byte may take a moment to arrive, so this one waits; 10 s is just the
            // upper bound.
            EXPECT_TRUE(waiting.local->Wait(10s, Sock::RECV, &occurred));
            EXPECT_EQ(occurred, Sock::RECV);
        }
        {
            SockPair closed{make_pair()};
            closed.peer->Close();
            Sock::Event occurred{0};
            EXPECT_TRUE(closed.local->Wait(10s, Sock::RECV, &occurred));
            // End of stream reads as readable; a full hang-up may add ERR.
            EXPECT_TRUE(occurred & Sock::RECV);
            // SEND was not requested, so it must not be reported, unlike ERR, which may come
            // unasked.
            EXPECT_FALSE(occurred & Sock::SEND);
        }
    }
}

TEST(SockWaitMany, ReportsEachEntrysOwnEventsAndOverwritesEveryOccurred)
{
    SockPair with_data{UnixPair()};
    SockPair idle{UnixPair()};
    SockPair writable{TcpPair()};
    WriteAll(*with_data.peer, "ping");
    // The map is keyed by shared pointers, so the local ends move out of their pairs. The peers
    // stay behind in the pairs and keep the connections open.
    std::shared_ptr<const Sock> a{std::move(with_data.local)};
    std::shared_ptr<const Sock> b{std::move(idle.local)};
    std::shared_ptr<const Sock> c{std::move(writable.local)};
    Sock::EventsPerSock events{{a, Sock::Events{Sock::RECV}}, {b, Sock::Events{Sock::RECV}}, {c, Sock::Events{Sock::SEND}}};
    // Stale bits that the call must replace, also for the idle socket, whose expected result is 0.
    for (auto& [sock, ev] : events) ev.occurred = 0xFF;

    ASSERT_TRUE(a->WaitMany(1s, events));
    EXPECT_EQ(events.at(a).occurred, Sock::RECV);
    EXPECT_EQ(events.at(b).occurred, 0);
    EXPECT_EQ(events.at(c).occurred, Sock::SEND);
}

TEST(SockWaitMany, ServesEveryReadySocketAboveDescriptor1024)
{
    // Opened first, these files take the low numbers and push the sockets above 1024. select()
    // could not watch such descriptors, since its FD_SETSIZE is 1024 with glibc.
    constexpr size_t FILLERS{1100};
    constexpr size_t SOCKETS{200};
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // 1100 fillers, 400 socket ends and 64 to spare make 1564; the spare ones allow for
    // descriptors the process already has open.
    const rlim_t needed{FILLERS + 2 * SOCKETS + 64};
    // Raising the soft limit needs no privilege up to the hard limit, and beyond that the test is
    // skipped. The raised limit stays in force for the rest of the process.
    if (limit.rlim_cur < needed) {
        if (limit.rlim_max < needed) GTEST_SKIP() << "the descriptor limit is below " << needed;
        limit.rlim_cur = needed;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::vector<int> fillers;
    for (size_t i{0}; i < FILLERS; ++i) fillers.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(std::count(fillers.begin(), fillers.end(), -1), 0);

    std::vector<SockPair> pairs;
    Sock::EventsPerSock events;
    std::vector<std::shared_ptr<const Sock>> locals;
    for (size_t i{0}; i < SOCKETS; ++i) {
        int fds[2];
        ASSERT_EQ(RawSocketPair(fds), 0);
        // Checks the premise for both ends of each pair, by way of the lower number.
        ASSERT_GT(std::min(fds[0], fds[1]), 1024);
        locals.push_back(std::make_shared<const Sock>(fds[0]));
        // The local end is shared between locals and the map, so its place in the pair stays null.
        pairs.push_back({nullptr, std::make_unique<Sock>(fds[1])});
        // Every third socket has a byte waiting, the last one among them.
        if (i % 3 == 2 || i == SOCKETS - 1) WriteAll(*pairs.back().peer, "!");
        events.emplace(locals.back(), Sock::Events{Sock::RECV});
    }
    ASSERT_TRUE(locals.front()->WaitMany(1s, events));
    for (size_t i{0}; i < SOCKETS; ++i) {
        // Repeats the rule used for the writes: sockets 2, 5, up to 197 are ready, and 199 as the
        // last, so a wait that drops the tail of its list is noticed.
        const bool ready{i % 3 == 2 || i == SOCKETS - 1};
        EXPECT_EQ(events.at(locals[i]).occurred, ready ? Sock::RECV : 0) << "socket " << i;
    }
    for (int fd : fillers) ::close(fd);
}

TEST(SendComplete, AWholeBufferReachesAReadingPeer)
{
    SockPair pair{TcpPair()};
    std::string payload(4 << 20, '\0');
    // i * 7 alone repeats every 256 bytes, so a lost or swapped block of 4,096 would go unseen.
    // The second term shifts the pattern every 4,099 bytes.
    for (size_t i{0}; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4099);
    std::string received;
    // Reading has to go on while the main thread sends, or a payload larger than the buffers would
    // leave the sender waiting until its timeout.
    std::thread reader{[&] { received = ReadExactly(*pair.peer, payload.size()); }};
    CThreadInterrupt interrupt;
    // ErrorText also keeps an exception from leaving the test before the join: destroying a
    // std::thread that is still joinable ends the program.
    EXPECT_EQ(ErrorText([&] { pair.local->SendComplete(std::span<const char>{payload}, 30s, interrupt); }), "no exception");
    reader.join();
    EXPECT_TRUE(received == payload);
}

TEST(SendComplete, APeerThatNeverReadsTimesOutWithTheAcceptedCount)
{
    SockPair pair{UnixPair()};
    // Must be more than the pair can queue with nobody reading; the checks below confirm that some
    // of it, but not all, was accepted.
    const std::vector<unsigned char> payload(8 << 20, 0x5A);
    CThreadInterrupt interrupt;
    const auto start{std::chrono::steady_clock::now()};
    const std::string error{ErrorText([&] { pair.local->SendComplete(payload, 100ms, interrupt); })};
    const auto elapsed{std::chrono::steady_clock::now() - start};
    // A local stream hands every accepted byte straight to the peer's queue.
    const size_t accepted{ReadWaiting(*pair.peer).size()};
    EXPECT_GT(accepted, 0U);
    EXPECT_LT(accepted, payload.size());
    // The count in the message is compared with the bytes really found at the peer, so an estimate
    // would not pass.
    EXPECT_EQ(error, tinyformat::FormatToString("Send timeout (sent only %u of %u bytes before that)", accepted, payload.size()));
    // The deadline counts whole milliseconds of the node clock.
    EXPECT_GE(elapsed, 99ms);
    EXPECT_LE(elapsed, 1100ms);
}

TEST(SendComplete, AnInterruptStopsItOnlyWhenItWouldHaveToWait)
{
    CThreadInterrupt interrupt;
    // Calling the object sets the interrupt, and it stays set for both blocks.
    interrupt();
    {
        CountingPair pair{CountingUnixPair()};
        const std::string payload(8 << 20, 'i');
        const std::string error{ErrorText([&] { pair.local->SendComplete(std::span<const char>{payload}, 60s, interrupt); })};
        const size_t accepted{ReadWaiting(*pair.peer).size()};
        EXPECT_EQ(error, tinyformat::FormatToString("Send interrupted (sent only %u of %u bytes before that)", accepted, payload.size()));
        // The interrupt is looked at before the first wait, so a full buffer ends the call without
        // any Wait and the 60 s never matter.
        EXPECT_EQ(pair.local->waits, 0);
    }
    {
        CountingPair pair{CountingUnixPair()};
        // A send that goes through whole succeeds although the interrupt is set. The temporary
        // string behind the span lives until the call has returned.
        EXPECT_EQ(ErrorText([&] { pair.local->SendComplete(std::span<const char>{std::string{"fits at once"}}, 60s, interrupt); }), "no exception");
        EXPECT_EQ(pair.local->sends, 1);
        EXPECT_EQ(ReadWaiting(*pair.peer), "fits at once");
    }
}

TEST(SendComplete, AnEmptyBufferReturnsAtOnceWhateverErrorWasLeftOver)
{
    CountingPair pair{CountingUnixPair()};
    CThreadInterrupt interrupt;
    // A leftover error that would be taken for a failed send if errno were consulted without one.
    // The timeout of 0 ms must not count either, as there is nothing left to send.
    errno = EPIPE;
    EXPECT_EQ(ErrorText([&] { pair.local->SendComplete(std::span<const unsigned char>{}, 0ms, interrupt); }), "no exception");
    EXPECT_EQ(pair.local->sends, 0);
    EXPECT_EQ(pair.local->waits, 0);
}

// EXPECT_EXIT runs its block in a child process, so a SIGPIPE would kill only the child and show
// up as a wrong exit status. The child exits with 0 only if the exception carries the text for
// EPIPE.
TEST(SendComplete, AClosedPeerIsAnErrorAndNeverEndsTheProcess)
{
    // A child with SIGPIPE at its default action, as in a program that never ignored it.
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_DFL);
            SockPair pair{UnixPair()};
            pair.peer->Close();
            const std::string error{ErrorText([&] { WriteAll(*pair.local, "anyone there?"); })};
            std::exit(error == "send(): " + NetworkErrorString(EPIPE) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RecvUntilTerminator, ReadsOneLineAndLeavesTheRestInTheSocket)
{
    // A row gives the bytes on hand and the limits of the call, then the line or the error, and
    // last what must still be in the socket.
    struct Case {
        std::string name;
        std::string waiting;
        bool peer_closes;
        size_t max_data;
        std::chrono::milliseconds timeout;
        bool interrupted;
        std::string line;  // when error is empty
        std::string error;
        std::string left;
    };
    // The limit counts the terminator: with 5, "abcd\n" just fits and gives "abcd". "abcdef\n" has
    // no terminator in its first 5 bytes; those are consumed and "f\n" remains. A limit of 0
    // consumes nothing.
    const std::vector<Case> cases{
        {"line then more", "abc\ndef", false, 1000, 1s, false, "abc", "", "def"},
        {"terminator first", "\nxyz", false, 1000, 1s, false, "", "", "xyz"},
        {"bytes with the high bit", "\x8a\xff" "z\nq", false, 1000, 1s, false, "\x8a\xff" "z", "", "q"},
        {"limit 0 reads nothing", "abc\n", false, 0, 1s, false, "", "Received too many bytes without a terminator (0)", "abc\n"},
        {"limit reached without terminator", "abcdef\n", false, 5, 1s, false, "", "Received too many bytes without a terminator (5)", "f\n"},
        {"terminator exactly at the limit", "abcd\nz", false, 5, 1s, false, "abcd", "", "z"},
        {"peer closes mid-line", "abc", true, 1000, 1s, false, "", "Connection unexpectedly closed by peer", ""},
        {"nothing more within the timeout", "ab", false, 1000, 100ms, false, "", "Receive timeout (received 2 bytes without terminator before that)", ""},
        {"interrupted", "xy", false, 1000, 60s, true, "", "Receive interrupted (received 2 bytes without terminator before that)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SockPair pair{UnixPair()};
        WriteAll(*pair.peer, c.waiting);
        // Bytes written before the close still arrive, so the reader meets the end of the stream
        // only after them.
        if (c.peer_closes) pair.peer->Close();
        CThreadInterrupt interrupt;
        if (c.interrupted) interrupt();
        // No row expects this value, so an empty line in the result must come from the call
        // itself.
        std::string line{"untouched"};
        const std::string error{ErrorText([&] { line = pair.local->RecvUntilTerminator('\n', c.timeout, interrupt, c.max_data); })};
        if (c.error.empty()) {
            EXPECT_EQ(error, "no exception");
            EXPECT_EQ(line, c.line);
        } else {
            EXPECT_EQ(error, c.error);
        }
        // Checked after errors too: bytes received before a failure are gone, while those past the
        // terminator or the limit stay for the next reader.
        EXPECT_EQ(ReadWaiting(*pair.local), c.left);
    }
}

TEST(RecvUntilTerminator, AssemblesALineThatArrivesInPieces)
{
    CountingPair pair{CountingUnixPair()};
    // The terminator sits inside the last piece, so the reader must stop in the middle of it and
    // leave "rest" behind.
    std::vector<std::string> pieces{"li", "ne o", "ne\nrest"};
    // Each piece arrives while the reader waits, as from a slow peer.
    pair.local->before_wait = [&] {
        // A wait after the third piece writes nothing and would run as an ordinary wait.
        if (pieces.empty()) return;
        WriteAll(*pair.peer, pieces.front());
        pieces.erase(pieces.begin());
    };
    CThreadInterrupt interrupt;
    EXPECT_EQ(pair.local->RecvUntilTerminator('\n', 10s, interrupt, 1000), "line one");
    // The socket is empty at the start and each wait brings one piece, so three pieces take three
    // waits.
    EXPECT_EQ(pair.local->waits, 3);
    EXPECT_EQ(ReadWaiting(*pair.local), "rest");
}

TEST(RecvUntilTerminator, TakesAtMostTwoReceivesPer512Bytes)
{
    CountingPair pair{CountingUnixPair()};
    const std::string line(2000, 'L');
    // The whole line is there before the call, so no receive is spent on an empty socket. Its
    // 2,001 bytes make (2001 + 511) / 512 = 4 rounds, whereas reading byte by byte would take
    // 2,001 receives.
    WriteAll(*pair.peer, line + "\nnext");
    CThreadInterrupt interrupt;
    EXPECT_EQ(pair.local->RecvUntilTerminator('\n', 10s, interrupt, 1 << 20), line);
    // 2,001 bytes: four peeks and four reads.
    EXPECT_LE(pair.local->recvs, 2 * ((2001 + 511) / 512));
    EXPECT_EQ(ReadWaiting(*pair.local), "next");
}

TEST(SockIsConnected, TellsALiveConnectionFromAGoneOne)
{
    for (const auto& [kind, make_pair] : PAIR_KINDS) {
        SCOPED_TRACE(kind);
        // A marker: IsConnected may write the reason only when it returns false, so this text must
        // survive the successful calls.
        std::string reason{"untouched"};
        {
            SockPair pair{make_pair()};
            EXPECT_TRUE(pair.local->IsConnected(reason));
            WriteAll(*pair.peer, "data");
            // Makes sure data is waiting before the second check, which could otherwise run on an
            // idle socket again.
            ASSERT_TRUE(pair.local->Wait(10s, Sock::RECV));
            EXPECT_TRUE(pair.local->IsConnected(reason));
            EXPECT_EQ(reason, "untouched");
            // The check may look at the stream but not take from it, so all four bytes are still
            // there.
            EXPECT_EQ(ReadWaiting(*pair.local), "data");

            // Moves the Sock itself, not the pointer, so pair.local still points to an object, now
            // without a descriptor, that can be asked.
            Sock moved{std::move(*pair.local)};
            EXPECT_FALSE(pair.local->IsConnected(reason));
            EXPECT_EQ(reason, "not connected");
            reason = "untouched";
            EXPECT_TRUE(moved.IsConnected(reason));
            EXPECT_EQ(reason, "untouched");
        }
        {
            SockPair pair{make_pair()};
            pair.peer->Close();
            // Waits until the close has arrived; before that the connection would still look
            // alive.
            ASSERT_TRUE(pair.local->Wait(10s, Sock::RECV));
            EXPECT_FALSE(pair.local->IsConnected(reason));
            EXPECT_EQ(reason, "closed");
        }
    }
    // A reset connection is a permanent error, named by its text.
    SockPair pair{TcpPair()};
    // On TCP, lingering for zero seconds makes close send a reset instead of an orderly end, so
    // the other side sees ECONNRESET and not the end of the stream.
    const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
    ASSERT_EQ(pair.peer->SetSockOpt(SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close)), 0);
    pair.peer->Close();
    ASSERT_TRUE(pair.local->Wait(10s, Sock::RECV));
    std::string reason;
    EXPECT_FALSE(pair.local->IsConnected(reason));
    EXPECT_EQ(reason, NetworkErrorString(ECONNRESET));
}

TEST(SockAccept, TakesAPendingConnectionAndNeverBlocksWithoutOne)
{
    auto listener{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    ASSERT_NE(listener, nullptr);
    // The port stays 0, so the system picks a free one at Bind. GetSockName then writes it back
    // into addr, which Connect uses further down.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    ASSERT_EQ(listener->Bind(reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listener->Listen(4), 0);
    ASSERT_EQ(listener->GetSockName(reinterpret_cast<sockaddr*>(&addr), &len), 0);

    sockaddr_in peer_addr{};
    socklen_t peer_len{sizeof(peer_addr)};
    EXPECT_EQ(listener->Accept(reinterpret_cast<sockaddr*>(&peer_addr), &peer_len), nullptr);
    // POSIX lets these two differ, so either may report that no connection is pending.
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    auto client{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    // A non-blocking connect may finish at once or still be under way. Both are fine, because the
    // listener's Wait below holds until the connection can be accepted.
    if (client->Connect(reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ASSERT_EQ(errno, EINPROGRESS);
    }
    ASSERT_TRUE(listener->Wait(10s, Sock::RECV));
    const auto accepted{listener->Accept(reinterpret_cast<sockaddr*>(&peer_addr), &peer_len)};
    ASSERT_NE(accepted, nullptr);

    sockaddr_in client_addr{};
    socklen_t client_len{sizeof(client_addr)};
    ASSERT_EQ(client->GetSockName(reinterpret_cast<sockaddr*>(&client_addr), &client_len), 0);
    EXPECT_EQ(peer_len, sizeof(peer_addr));
    EXPECT_EQ(peer_addr.sin_family, AF_INET);
    EXPECT_EQ(ntohl(peer_addr.sin_addr.s_addr), INADDR_LOOPBACK);
    // The reported port is the client's own, which ties the accepted socket to this client. Both
    // values are in network byte order and need no conversion.
    EXPECT_EQ(peer_addr.sin_port, client_addr.sin_port);

    // The accepted end's own descriptor: the one its local address matches.
    sockaddr_in accepted_local{};
    socklen_t accepted_len{sizeof(accepted_local)};
    ASSERT_EQ(accepted->GetSockName(reinterpret_cast<sockaddr*>(&accepted_local), &accepted_len), 0);
    EXPECT_EQ(accepted_local.sin_port, addr.sin_port);
    const int fd{DescriptorOf(*accepted)};
    ASSERT_NE(fd, -1);
    // On Linux accept() does not hand these flags down from the listener, so they have to be set
    // for the new socket.
    EXPECT_TRUE(HasFlag(fd, F_GETFD, FD_CLOEXEC));
    // Like its listener, non-blocking.
    EXPECT_TRUE(HasFlag(fd, F_GETFL, O_NONBLOCK));
}

TEST(SockVirtualDispatch, ADerivedSocketDrivesTheBlockingOperations)
{
    CThreadInterrupt interrupt;
    ScriptedSock fake;
    // Calls go through the base type, so the results below appear only if the blocking operations
    // reach the overridden Send, Recv and Wait.
    const Sock& sock{fake};

    sock.SendComplete(std::span<const char>{std::string{"hello"}}, 1s, interrupt);
    EXPECT_EQ(fake.sent, "hello");
    // Five bytes at one per call. Only the first four calls leave something to send, hence four
    // waits and not five.
    EXPECT_EQ(fake.sends, 5);
    // After every partial send it waits until the socket takes more.
    EXPECT_EQ(fake.waited, (std::vector<Sock::Event>(4, Sock::SEND)));
    // Emptied so that the later comparison sees the waits of the receive calls alone.
    fake.waited.clear();

    fake.incoming = "hi\nthere";
    EXPECT_EQ(sock.RecvUntilTerminator('\n', 1s, interrupt, 100), "hi");
    // The peek finds the newline at the third byte and the read takes just those three, which
    // leaves the next line whole.
    EXPECT_EQ(fake.incoming, "there");

    // A line that arrives across two waits.
    fake.incoming = "";
    // With incoming empty, the first wait brings "par", which is consumed without a terminator;
    // the second brings "t\n" and completes the line.
    fake.pending = {"par", "t\n"};
    EXPECT_EQ(sock.RecvUntilTerminator('\n', 10s, interrupt, 100), "part");
    EXPECT_EQ(fake.waited, (std::vector<Sock::Event>{Sock::RECV, Sock::RECV}));

    Sock::Event occurred{0};
    EXPECT_TRUE(sock.Wait(0ms, Sock::SEND, &occurred));
    EXPECT_EQ(occurred, Sock::SEND);

    std::string reason;
    // Nothing is incoming, so Recv fails with EAGAIN, which counts as connected. Once closed is
    // set it returns 0, which counts as closed.
    EXPECT_TRUE(sock.IsConnected(reason));
    fake.closed = true;
    EXPECT_FALSE(sock.IsConnected(reason));
    EXPECT_EQ(reason, "closed");
}

TEST(SockVirtualDispatch, AReadShorterThanItsPeekIsAnError)
{
    CThreadInterrupt interrupt;
    ScriptedSock fake;
    fake.incoming = "abc\n";
    // The peek shows all 4 bytes with the newline among them, so the call asks for exactly 4 and
    // gets 2. That mismatch is reported as an error, not made up for by a further read.
    fake.short_read_limit = 2;
    EXPECT_EQ(ErrorText([&] { fake.RecvUntilTerminator('\n', 1s, interrupt, 100); }),
              "recv() returned 2 bytes on attempt to read 4 bytes but previous peek claimed 4 bytes are available");
}

TEST(NetworkErrorString, IsTheSystemErrorText)
{
    EXPECT_EQ(NetworkErrorString(ECONNREFUSED), FormatSystemError(ECONNREFUSED));
    // The number in brackets is the value of ECONNREFUSED on Linux.
    EXPECT_TRUE(NetworkErrorString(ECONNREFUSED).ends_with(" (111)"));
    // A number without a known error still yields a text that names it.
    EXPECT_EQ(NetworkErrorString(9999), "Unknown error (9999)");
}
