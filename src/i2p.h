// The node's client of an I2P router's SAM 3.1 bridge: one SAM stream session (the node's I2P
// destination, persistent with its key in a file or transient), outgoing streams and incoming
// streams, each handed out as an ordinary Sock. The connection manager runs Listen and Accept on
// one thread and Connect on any number of others at the same time; none of the three may be
// called while holding the session's own mutex.
#ifndef ZELTAR_I2P_H
#define ZELTAR_I2P_H

#include <netaddress.h>
#include <netbase.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace i2p {

/** One I2P stream. Addresses always carry port 0: I2P has no ports. */
struct Connection {
    /** Null until Connect or Listen filled it; after Connect or Accept it carries the peer's data. */
    std::unique_ptr<Sock> socket;
    CService local_address;
    CService peer_address;
};

namespace sam {

class Session
{
public:
    /** A persistent session: its private key is read from key_file, or made there once. */
    Session(const fs::path& key_file, const Proxy& control_host, std::shared_ptr<CThreadInterrupt> interrupt);
    /** A transient session: the bridge makes a fresh destination for each SAM session. */
    Session(const Proxy& control_host, std::shared_ptr<CThreadInterrupt> interrupt);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /** Makes sure the SAM session exists and points conn.socket at the next incoming stream. */
    bool Listen(Connection& conn);
    /** Waits on the socket Listen prepared until a peer connects or the interrupt is raised. */
    bool Accept(Connection& conn);
    /**
     * Opens a stream to an I2P address (port 0 only). On failure proxy_error tells whether the
     * fault lies with this side (bridge, session, lookup: true) or with the peer or the request
     * (false); the address manager counts an attempt against the peer only in the second case.
     */
    bool Connect(const CService& to, Connection& conn, bool& proxy_error);

    /** One reply line of the bridge, split into its space-separated key=value tokens. */
    struct Reply {
        /** Parses text; request is kept only in the form that may be shown (see m_request). */
        Reply(std::string_view request, std::string text);

        /** The value of key; throws when the key is absent or came without "=". */
        std::string GetValue(const std::string& key) const;

        std::string m_text;
        /** "SESSION CREATE ..." for session creations, which can carry the private key. */
        std::string m_request;
        /** The first value of each key; nullopt for a token without "=". */
        std::unordered_map<std::string, std::optional<std::string>> m_values;
    };

private:
    Reply SendCommand(const Sock& sock, const std::string& request, bool check_result_ok) const;
    std::unique_ptr<Sock> OpenSamSocket() const;
    void GenerateDestination(const Sock& sock);
    void CreateAndSaveKey(const Sock& sock);
    std::vector<unsigned char> PublicDestination() const;

    // These three need m_mutex held by the caller.
    void CreateIfNotCreatedAlready();
    std::unique_ptr<Sock> OpenAcceptStream();
    void Disconnect();

    void CheckControlSock();

    const fs::path m_key_file;
    const Proxy m_sam_proxy;
    const std::shared_ptr<CThreadInterrupt> m_interrupt;

    // Held through a whole session creation (each reply may take minutes), never during the
    // peer lookups, stream connects or accept waits, so streams to different peers overlap.
    std::mutex m_mutex;
    std::vector<unsigned char> m_private_key;
    /** The SAM session lives exactly as long as this connection stays open. */
    std::unique_ptr<Sock> m_control_sock;
    CService m_own_address;
    /** Set together with m_control_sock; empty when no session exists. */
    std::string m_session_id;

    const bool m_transient;
};

} // namespace sam

/** Exchanges "+" with "-" and "/" with "~": standard Base64 to I2P's alphabet and back. */
std::string I2PBase64Swap(std::string_view text);
/** Throws "Cannot decode Base64: ..." with the text when it is not I2P Base64. */
std::vector<unsigned char> I2PBase64Decode(std::string_view text);
/** The ".b32.i2p" address of a destination: Base32 of its SHA-256. */
CNetAddr I2PDestinationToAddress(const std::vector<unsigned char>& dest);

} // namespace i2p

#endif // ZELTAR_I2P_H
