// Shared pieces of the ZMQ tests: a notifier class with its socket and counter opened up, short
// ipc endpoints in a temporary directory, and the sample transactions and blocks the bodies are
// checked against. One test thread.
#ifndef ZELTAR_TEST_ZMQ_ZMQ_TEST_UTIL_H
#define ZELTAR_TEST_ZMQ_ZMQ_TEST_UTIL_H

#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <tx_ser_params.h>
#include <zmq/zmqpublishnotifier.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

/** A publisher of class Base whose socket and counter the test can reach. */
template <typename Base>
class OpenNotifier : public Base
{
public:
    using Base::Base;
    OpenNotifier(std::string type, std::string address, int hwm = DEFAULT_PUBLISH_HWM)
    {
        this->SetType(std::move(type));
        this->SetAddress(std::move(address));
        this->SetOutboundMessageHighWaterMark(hwm);
    }
    void* socket() const { return this->psocket; }
    uint32_t sequence() const { return this->m_sequence; }
    void set_sequence(uint32_t sequence) { this->m_sequence = sequence; }
};

/** "ipc://" endpoints in a fresh directory short enough for a Unix socket path. */
class IpcDir
{
public:
    std::string Endpoint(const std::string& name) const { return "ipc://" + m_dir.path().native() + "/" + name; }
    std::string Path(const std::string& name) const { return m_dir.path().native() + "/" + name; }

private:
    TempDir m_dir;
};

/** A transaction; with witness data when `witness` is set, so its txid and wtxid differ. */
inline CTransactionRef SampleTx(uint32_t lock_time, bool witness)
{
    CMutableTransaction tx;
    tx.version = 2;
    uint256 prev;
    prev.begin()[0] = static_cast<unsigned char>(lock_time);
    tx.vin.emplace_back(Txid::FromUint256(prev), 1, CScript{});
    if (witness) tx.vin.back().scriptWitness.stack = {{0x01, 0x02}, {0x03}};
    tx.vout.emplace_back(5000 + lock_time, CScript{} << OP_TRUE);
    tx.nLockTime = lock_time;
    return MakeTransactionRef(std::move(tx));
}

inline std::string Serialized(const CTransaction& tx, const TxSerParams& params)
{
    DataStream ss;
    ss << params(tx);
    return ss.str();
}

/** The hash bytes in the order of its hex text, as the hash bodies carry them. */
inline std::string ReversedBytes(const uint256& hash)
{
    return std::string{std::make_reverse_iterator(hash.end()), std::make_reverse_iterator(hash.begin())};
}

/** A TCP port that was free a moment ago on the loopback address of the family. */
inline uint16_t FreeLoopbackPort(int family)
{
    const int fd{::socket(family, SOCK_STREAM, 0)};
    sockaddr_storage storage{};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a{reinterpret_cast<sockaddr_in6*>(&storage)};
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(*a);
    } else {
        auto* a{reinterpret_cast<sockaddr_in*>(&storage)};
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*a);
    }
    ::bind(fd, reinterpret_cast<sockaddr*>(&storage), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
    ::close(fd);
    const uint16_t port{family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port : reinterpret_cast<sockaddr_in*>(&storage)->sin_port};
    return ntohs(port);
}

#endif // ZELTAR_TEST_ZMQ_ZMQ_TEST_UTIL_H
