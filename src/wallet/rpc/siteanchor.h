// createsiteanchortx and the writing side of site anchors: the OP_RETURN payload "zltS"/"zltP"
// followed by the CID bytes, owned by the key hash of the coin that input 0 spends. Used by the
// wallet command table and its tests. The functions are pure except where they take a wallet;
// the handler takes cs_wallet only around its own short steps.
#ifndef ZELTAR_WALLET_RPC_SITEANCHOR_H
#define ZELTAR_WALLET_RPC_SITEANCHOR_H

#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>

#include <functional>
#include <optional>
#include <span>

class RPCMethod;

namespace wallet {

class CWallet;

/** OP_RETURN and one shortest push of the tag ("zltP" when private, else "zltS") and the CID bytes. */
CScript SiteAnchorScript(std::span<const unsigned char> cid, bool is_private);

/** The 20 bytes of a P2PKH or P2WPKH script; nothing for every other script. */
std::optional<uint160> SingleKeyHashOfScript(const CScript& script);

/** -4 unless input 0 spends a wallet coin whose single-key hash is owner. Takes cs_wallet. */
void EnsureFirstInputOwnedBy(const CWallet& wallet, const CTransaction& tx, const uint160& owner);

RPCMethod createsiteanchortx();

/** Tests only: sees the built transaction before the first-input check and may replace it. */
extern std::function<void(CTransactionRef&)> g_anchor_built_hook;

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_SITEANCHOR_H
