// Client of a local IPFS daemon's HTTP API: one plain HTTP/1.1 POST per call over a new TCP
// connection, with bounded waits and a small reply parser of its own. Used by the pin service and
// the IPFS RPCs. Calls share no mutable state and may run on any thread at once; the endpoint is
// set once at start-up and read without a lock afterwards.
#ifndef ZELTAR_IPFSAPI_H
#define ZELTAR_IPFSAPI_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct IPFSApiEndpoint {
    std::string host;
    uint16_t port{0};
    /** Longest wait for the connection and for each single read wait. */
    int32_t timeout_ms{0};
};

struct IPFSApiResult {
    /** The reply was parsed and its status lies in 200..299. */
    bool ok{false};
    /** The connection was made and the whole request was sent. */
    bool reached{false};
    int32_t http_status{0};
    /** After chunked decoding or the Content-Length cut; never interpreted here. */
    std::string body;
    /** Empty on success. */
    std::string error;
};

/** Host and port read from -ipfsapi. */
struct IPFSApiAddress {
    std::string host;
    uint16_t port{0};
};

/** Reads an -ipfsapi value "<host>:<port>": a host name or IPv4 address, or an IPv6 address in
 *  brackets (returned without them), and a decimal port of 1 to 65535. No value for anything else
 *  (no port, a scheme, a path, blanks): such a value would aim the client at no daemon or another one. */
std::optional<IPFSApiAddress> ParseIPFSApiAddress(std::string_view text);

/** Installs the process-wide endpoint. Called once at start-up, so a pointer handed out by
 *  GetIPFSApiEndpoint stays valid until the process ends. */
void SetIPFSApiEndpoint(const std::string& host, uint16_t port, int32_t timeout_ms);
/** The endpoint, or null while the node runs without a daemon. */
const IPFSApiEndpoint* GetIPFSApiEndpoint();

/** Sends "POST target" and reads the reply; every failure is reported in the result. */
IPFSApiResult IPFSApiPost(const IPFSApiEndpoint& endpoint, const std::string& target);

IPFSApiResult IPFSPinAdd(const IPFSApiEndpoint& endpoint, const std::string& cid);
IPFSApiResult IPFSPinRm(const IPFSApiEndpoint& endpoint, const std::string& cid);
/** Success means the daemon holds the block locally. */
IPFSApiResult IPFSBlockStat(const IPFSApiEndpoint& endpoint, const std::string& cid);
/** The body holds one JSON object per line. */
IPFSApiResult IPFSFindProviders(const IPFSApiEndpoint& endpoint, const std::string& cid, int32_t num_providers);
IPFSApiResult IPFSPinLs(const IPFSApiEndpoint& endpoint, const std::string& type);
IPFSApiResult IPFSVersion(const IPFSApiEndpoint& endpoint);
/** The body is cut to length bytes when the daemon sends more. */
IPFSApiResult IPFSCat(const IPFSApiEndpoint& endpoint, const std::string& cid, uint64_t length);

#endif // ZELTAR_IPFSAPI_H
