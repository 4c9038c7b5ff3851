// The "ipfs" RPC group: plain and encrypted IPFS links over the link database and the pad store, and
// direct access to the local IPFS daemon and the pin service. Handlers run on the RPC worker threads;
// the stores lock themselves, pad and encrypted-link writes also take the group's one write lock, and
// daemon requests block the caller.
#ifndef ZELTAR_RPC_IPFS_H
#define ZELTAR_RPC_IPFS_H

#include <ipfslink.h>
#include <univalue.h>

#include <mutex>
#include <optional>
#include <span>
#include <string>

class CRPCCommand;
class RPCMethod;

/** {"txid", "cid", "description", "timestamp"}. */
UniValue IPFSLinkToJSON(const CIPFSLinkRecord& record);
/** The record's five members, then "cid" and "decrypted": true with a CID text, or only "decrypted": false. */
UniValue IPFSEncryptedLinkToJSON(const CIPFSEncryptedLinkRecord& record, const std::optional<std::string>& cid);

/** Held by every command of the group across all of its pad and encrypted-link writes, so the pad
 *  of a txid and its encrypted link change together: a link that exists has its pad, and a store
 *  that answered is complete or undone. Never held across a daemon request. */
[[nodiscard]] std::unique_lock<std::mutex> LockPadAndLinkWrites();
/** The answer (-20) to a pad the store could not write, with why its file could not be written. */
std::string PadNotWrittenText(const std::string& write_error);

// Commitment builders and pad carriers (rpc/ipfs_commit.cpp).
RPCMethod exportipfspad();
RPCMethod importipfspad();
RPCMethod buildipfscommit();
RPCMethod buildipfscommitencrypted();
RPCMethod buildipfspertxcommit();
// The daemon commands (rpc/ipfs_daemon.cpp). Daemon failures are answers, never RPC errors.
RPCMethod getipfsstatus();
RPCMethod verifyipfscontent();
RPCMethod pinipfscontent();
RPCMethod unpinipfscontent();
RPCMethod listipfspins();
RPCMethod repinzltsites();
RPCMethod ipfsfindproviders();
RPCMethod listipfspending();

/** The group's commands in registration order; built once, alive until the process ends. */
std::span<const CRPCCommand> IPFSRPCCommands();

#endif // ZELTAR_RPC_IPFS_H
