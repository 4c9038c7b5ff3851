/*
 * Applies registry operations carried in a transaction's OP_RETURN outputs to the block's overlay.
 * ProcessZLTMTx takes the outputs in order and runs the cheap checks first: the script's shape,
 * then whether an input spends a coin of the current authority, and from the post-quantum phase a
 * signature proof over that output. An output that fails is skipped and the next one is tried; the
 * first that passes ends the call, so a transaction has at most one effect. The coin check reads
 * the view, so the inputs' coins must still be there.
 */
#include <zltmtx.h>

#include <addresstype.h>
#include <coins.h>
#include <consensus/params.h>
#include <crypto/common.h>
#include <kernel/chainparams.h>
#include <key_io.h>
#include <logging.h>
#include <minerregistryview.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <util/time.h>
#include <zltqproof.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Every line is reported as ProcessZLTMTx's own, whichever helper writes it.
#define LogZLTM(...) LogFormatted(SourceLocation{"ProcessZLTMTx"}, KXLog::ALL, KXLog::Level::Info, true, __VA_ARGS__)

namespace {

constexpr std::string_view ZLTM_TAG{"ZLTM"};
// OP_RETURN, one push opcode, the 4-byte tag, the operation byte and the 20-byte key hash: 1 + 1 +
// 4 + 1 + 20 = 27.
constexpr size_t ZLTM_MIN_SCRIPT_SIZE{27};
constexpr size_t KEY_HASH_OFFSET{5};
constexpr size_t KEY_HASH_SIZE{20};
constexpr size_t VALUE_OFFSET{KEY_HASH_OFFSET + KEY_HASH_SIZE};
// For ZLTM_PQKEY the new key starts where the other operations hold the key hash, right after the
// tag and operation byte.
constexpr size_t PQKEY_DATA_SIZE{KEY_HASH_OFFSET + MINER_PQ_AUTHORITY_KEY_SIZE};

/** A recognised ZLTM output: its operation and where its payload starts in the script. */
struct ZLTMOutput {
    ZLTMOp op;
    size_t payload;
};

/** The payload starts after OP_RETURN and a one-byte push opcode, or after OP_PUSHDATA1 and its
 *  length byte; the push length itself is not compared with the script. */
std::optional<ZLTMOutput> RecogniseZLTMOutput(const CScript& script, uint8_t last_op)
{
    if (script.size() < ZLTM_MIN_SCRIPT_SIZE || script[0] != OP_RETURN) return std::nullopt;
    const size_t payload{script[1] == OP_PUSHDATA1 ? size_t{3} : size_t{2}};
    // A direct push needs 2 + 25 = 27 bytes, which the first check already ensures. The
    // OP_PUSHDATA1 form needs 3 + 25 = 28, so a 27-byte script of that form stops here, before the
    // tag and operation are read.
    if (script.size() < payload + VALUE_OFFSET) return std::nullopt;
    if (!std::equal(ZLTM_TAG.begin(), ZLTM_TAG.end(), script.begin() + payload,
                    [](char tag, unsigned char byte) { return static_cast<unsigned char>(tag) == byte; })) {
        return std::nullopt;
    }
    const uint8_t op{script[payload + ZLTM_TAG.size()]};
    // An operation above last_op is treated like any unrelated output, so a rotation sent before
    // its phase has no effect.
    if (op < ZLTM_APPROVE || op > last_op) return std::nullopt;
    return ZLTMOutput{static_cast<ZLTMOp>(op), payload};
}

/** The pay-to-key-hash and pay-to-witness-key-hash scripts of the authority's key hash; none for
 *  any other address, an undecodable text or an empty one. */
std::vector<CScript> AuthorityScripts(const std::string& authority)
{
    const CTxDestination dest{DecodeAuthorityDestination(authority)};
    std::optional<uint160> key_hash;
    if (const auto* pkh{std::get_if<PKHash>(&dest)}) key_hash = *pkh;
    if (const auto* wpkh{std::get_if<WitnessV0KeyHash>(&dest)}) key_hash = *wpkh;
    if (!key_hash) return {};
    // Both script forms are returned whichever one the text names, so the authority can act from a
    // coin of either kind under the same key hash.
    return {GetScriptForDestination(PKHash{*key_hash}), GetScriptForDestination(WitnessV0KeyHash{*key_hash})};
}

} // namespace

CTxDestination DecodeAuthorityDestination(const std::string& text)
{
    // Testnet4 and signet share testnet's prefixes (and signet's parameters log when built). No
    // network's key-hash prefix is another's script-hash prefix, so the first match is the only one.
    static const std::array<std::unique_ptr<const CChainParams>, 3> networks{CChainParams::Main(), CChainParams::TestNet(), CChainParams::RegTest({})};
    for (const auto& network : networks) {
        std::string error;
        const CTxDestination dest{DecodeDestination(text, *network, error, nullptr)};
        // A failed decode only moves on to the next network. Script-hash and other address kinds
        // do not match here and end as CNoDestination.
        if (std::holds_alternative<PKHash>(dest) || std::holds_alternative<WitnessV0KeyHash>(dest)) return dest;
    }
    return CNoDestination{};
}

namespace {

// One matching input is enough, in any position, and the coin's script must equal an accepted
// script exactly. An empty list, from an authority that does not decode, qualifies nobody.
bool SpendsAuthorityCoin(const CTransaction& tx, const CCoinsViewCache& view, const std::vector<CScript>& accepted)
{
    if (accepted.empty()) return false;
    return std::any_of(tx.vin.begin(), tx.vin.end(), [&](const CTxIn& in) {
        const std::optional<Coin> coin{view.GetCoin(in.prevout)};
        return coin && std::find(accepted.begin(), accepted.end(), coin->out.scriptPubKey) != accepted.end();
    });
}

/** Ops 1 to 4 on the record of the key hash's witness address. */
void ApplyMinerOp(ZLTMOp op, const std::string& address, int64_t value, int64_t time, const std::string& txid,
                  MinerRegistryOverlay& registry)
{
    // This is a working copy: a change counts only once it is passed back through UpdateMiner.
    // Except for an approval, an unknown miner is left alone without a log line.
    std::optional<CMinerRecord> record{registry.GetMiner(address)};
    switch (op) {
    case ZLTM_APPROVE:
        if (record) {
            // Expiry and suspension end stay: an approval resets neither.
            record->status = static_cast<uint8_t>(MinerStatus::APPROVED);
            record->approved_at = time;
            registry.UpdateMiner(*record);
        } else {
            // Only this path sets registered_at; approving a known miner again moves approved_at
            // alone.
            CMinerRecord fresh;
            fresh.address = address;
            fresh.status = static_cast<uint8_t>(MinerStatus::APPROVED);
            fresh.registered_at = time;
            fresh.approved_at = time;
            registry.StoreMiner(fresh);
        }
        LogZLTM("[ZLTM] Approved miner %s via on-chain tx %s", address, txid);
        return;
    case ZLTM_REVOKE:
        if (!record) return;
        record->status = static_cast<uint8_t>(MinerStatus::REVOKED);
        registry.UpdateMiner(*record);
        LogZLTM("[ZLTM] Revoked miner %s via on-chain tx %s", address, txid);
        return;
    case ZLTM_SUSPEND:
        // The value is signed, so eight 0xFF bytes read as -1 and the suspension is ignored.
        if (!record || value <= 0) return;
        record->status = static_cast<uint8_t>(MinerStatus::SUSPENDED);
        record->suspended_until = value;
        registry.UpdateMiner(*record);
        LogZLTM("[ZLTM] Suspended miner %s until %lld via on-chain tx %s", address, value, txid);
        return;
    case ZLTM_RENEW:
        if (!record) return;
        // A renewal moves the expiry and leaves the status as it is: a revoked miner stays
        // revoked.
        record->expires_at = value;
        registry.UpdateMiner(*record);
        LogZLTM("[ZLTM] Renewed miner %s (expires %lld) via on-chain tx %s", address, value, txid);
        return;
    // ProcessZLTMTx handles both rotations itself and never passes them here.
    case ZLTM_ROTATE:
    case ZLTM_PQKEY:
        return;
    }
}

} // namespace

void ProcessZLTMTx(const CTransaction& tx, const CCoinsViewCache& view, const Consensus::Params& params,
                   int height, int64_t block_time, MinerRegistryOverlay& registry)
{
    const bool second_phase{height >= params.ZLTMv2Height};
    const bool pq_phase{second_phase && height >= params.ZLTMPQHeight};
    // With ZLTMv2Height 100 and ZLTMPQHeight 200, height 99 accepts operations up to 4, height 100
    // up to 5 and height 200 up to 6.
    const uint8_t last_op{pq_phase ? uint8_t{ZLTM_PQKEY} : second_phase ? uint8_t{ZLTM_ROTATE} : uint8_t{ZLTM_RENEW}};

    // The authority is looked up only once an output is recognised: most transactions carry none.
    std::optional<std::vector<CScript>> accepted;
    // The result is kept for the transaction's later outputs, even when it is an empty list. It
    // cannot go stale, because a rotation returns from the loop at once. The parameter address is
    // used only when the registry has no authority; a registry text that does not decode gives no
    // scripts rather than falling back.
    auto authority_scripts = [&]() -> const std::vector<CScript>& {
        if (!accepted) {
            std::optional<std::string> current;
            if (second_phase) current = registry.GetCurrentAuthority();
            accepted = AuthorityScripts(current.value_or(params.minerAuthorityAddress));
        }
        return *accepted;
    };

    for (const CTxOut& out : tx.vout) {
        const CScript& script{out.scriptPubKey};
        const std::optional<ZLTMOutput> zltm{RecogniseZLTMOutput(script, last_op)};
        if (!zltm) continue;
        const uint160 key_hash{std::span{script.data() + zltm->payload + KEY_HASH_OFFSET, KEY_HASH_SIZE}};
        int64_t value{0};
        if (zltm->op == ZLTM_SUSPEND || zltm->op == ZLTM_RENEW) {
            // The recogniser ensures only the key hash, so the 8-byte little-endian value needs
            // its own check: with a direct push, 2 + 25 + 8 = 35 bytes.
            if (script.size() < zltm->payload + VALUE_OFFSET + 8) continue;
            value = static_cast<int64_t>(ReadLE64(script.data() + zltm->payload + VALUE_OFFSET));
        }

        if (!SpendsAuthorityCoin(tx, view, authority_scripts())) continue;
        const std::string txid{tx.GetHash().ToString()};

        if (pq_phase) {
            // The key in force must sign, also for ZLTM_PQKEY: the key being installed does not
            // vouch for itself.
            const std::vector<unsigned char> pq_key{registry.GetCurrentPQAuthorityKey().value_or(params.minerAuthorityPQPubKey)};
            if (pq_key.size() != MINER_PQ_AUTHORITY_KEY_SIZE) {
                LogZLTM("[ZLTM] tx %s ignored: no post-quantum authority key at height %d", txid, height);
                continue;
            }
            if (!VerifyZLTQProof(tx, script, params, pq_key)) {
                LogZLTM("[ZLTM] tx %s ignored: missing or invalid post-quantum authority proof (height=%d)", txid, height);
                continue;
            }
        }

        // Before the second phase nodes stamp records with their own clock, as they always did.
        const int64_t time{second_phase ? block_time : GetTimeSeconds()};
        const std::string address{EncodeDestination(WitnessV0KeyHash{key_hash})};
        switch (zltm->op) {
        case ZLTM_PQKEY: {
            const auto data{ExtractOpReturnData(script)};
            // The recogniser does not compare push lengths, so the strict parser is used here: one
            // push ending the script, holding exactly the prefix and a whole key. The continue
            // goes on to the next output.
            if (!data || data->size() != PQKEY_DATA_SIZE) continue;
            registry.SetCurrentPQAuthorityKey({data->begin() + KEY_HASH_OFFSET, data->end()}, block_time);
            LogZLTM("[ZLTM] Post-quantum authority key rotated via on-chain tx %s (height=%d)", txid, height);
            return;
        }
        case ZLTM_ROTATE:
            // The new authority is stored as the key hash's witness address; AuthorityScripts
            // later accepts both script forms for it.
            registry.SetCurrentAuthority(address, block_time);
            LogZLTM("[ZLTM] Authority rotated to %s via on-chain tx %s (height=%d)", address, txid, height);
            return;
        default:
            ApplyMinerOp(zltm->op, address, value, time, txid, registry);
            // Returns even if ApplyMinerOp changed nothing, so a revocation of an unknown miner
            // still uses up the transaction.
            return;
        }
    }
}
