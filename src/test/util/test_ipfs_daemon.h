// A real, offline IPFS daemon on loopback for the IPFS tests, started through test/ipfs/start_daemon.mjs
// (which puts the forwarder in front of it). The daemon lives as long as this object: closing the
// script's standard input stops it and removes its repository. One owner; not shared between threads.
#ifndef ZELTAR_TEST_UTIL_TEST_IPFS_DAEMON_H
#define ZELTAR_TEST_UTIL_TEST_IPFS_DAEMON_H

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

class TestIPFSDaemon
{
public:
    /** Starts the daemon and waits (up to 90 s) until it answers. */
    TestIPFSDaemon();
    ~TestIPFSDaemon();
    TestIPFSDaemon(const TestIPFSDaemon&) = delete;
    TestIPFSDaemon& operator=(const TestIPFSDaemon&) = delete;

    /** Whether the daemon's packages are installed (test/ipfs/install.sh). */
    static bool IsInstalled();
    /** Whether a test may skip for want of the daemon: only outside CI, which installs it. */
    static bool MaySkip();
    /** Empty when the daemon runs; otherwise why it does not. */
    const std::string& Failure() const { return m_failure; }
    /** The forwarder's port: what the node under test is pointed at. */
    uint16_t Port() const { return m_forwarder_port; }
    /** The daemon's own API port, for test set-up only. */
    uint16_t ApiPort() const { return m_api_port; }

    /** Adds content through the daemon's own add call, as CIDv1 in base32; the CID text on success.
     *  Unpinned content stays in the block store until the daemon collects garbage. */
    std::optional<std::string> AddContent(const std::string& content, bool pin = true) const;

private:
    pid_t m_pid{-1};
    int m_stdin{-1};
    uint16_t m_forwarder_port{0};
    uint16_t m_api_port{0};
    std::string m_failure;
};

#endif // ZELTAR_TEST_UTIL_TEST_IPFS_DAEMON_H
