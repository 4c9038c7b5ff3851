// The peer manager's settings record and the reader that fills it from the node's options at
// start-up, before the peer manager is made. Stateless; touches only the record it is given.
#ifndef ZELTAR_NODE_PEERMAN_ARGS_H
#define ZELTAR_NODE_PEERMAN_ARGS_H

#include <cstdint>
#include <string>

class ArgsManager;

struct PeerManagerOptions {
    /** Blocks-only mode: transactions from peers are not taken. */
    bool ignore_incoming_txs{false};
    bool reconcile_txs{false};
    /** Transactions kept aside for compact-block reconstruction. */
    uint32_t max_extra_txs{100};
    /** Every message received is also written to disk. */
    bool capture_messages{false};
    bool deterministic_rng{false};
    uint32_t max_headers_result{2000};
    /** Own transactions go out through short-lived private connections only. */
    bool private_broadcast{false};
    /** Sent in our version message; start-up builds it from the client name, version and -uacomment. */
    std::string user_agent{};
};

/** Overwrites only the fields whose options are given; the rest keep the caller's values. */
void ApplyArgsManOptions(const ArgsManager& args, PeerManagerOptions& options);

#endif // ZELTAR_NODE_PEERMAN_ARGS_H
