// The authority's registry transaction, built in the order that keeps the fee right the first time:
// the wallet funds a placeholder proof of the final size, the proof then only replaces bytes and
// the inputs are signed again.
#include <wallet/zltm_builder.h>

#include <addresstype.h>
#include <chainparams.h>
#include <common/args.h>
#include <crypto/slhdsa.h>
#include <interfaces/wallet.h>
#include <minerregistryview.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <random.h>
#include <rpc/minerregistry.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <support/cleanse.h>
#include <sync.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/result.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/recipient.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <zltmtx.h>
#include <zltqproof.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace {

constexpr size_t PQ_SECRET_KEY_SIZE{128};
/** One hex digit more than a whole key: a longer first token fails like any other wrong size. */
constexpr size_t PQ_TOKEN_CAPACITY{2 * PQ_SECRET_KEY_SIZE + 1};
constexpr size_t PQ_RANDOMISER_SIZE{32};
constexpr std::string_view PQ_CONTEXT{"zeltar/zltm-pq"};

[[noreturn]] void Fail(int code, const std::string& message) { throw MakeJSONRPCErrorObject(code, message); }

/** The secret key for the duration of one call; wiped as soon as it is used or the call fails. */
class ScopedSecret
{
public:
    SlhDsaSecretKey bytes;
    ~ScopedSecret() { Wipe(); }
    void Wipe()
    {
        WipeMemory(bytes.data(), bytes.size());
        bytes.clear();
    }
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

/**
 * The first white-space-delimited token of the file, at most PQ_TOKEN_CAPACITY bytes, in locked
 * memory. Unbuffered, so no copy of the secret stays in the stdio buffer.
 */
std::optional<SlhDsaSecretKey> ReadFirstToken(const fs::path& path)
{
    // The operator's option: a final link is followed, as for -conf; a FIFO or device is refused, never waited on.
    const util::Result<std::FILE*> opened{OpenForReading(path, Readable::RegularFile, FinalLink::Follow)};
    if (!opened || *opened == nullptr) return std::nullopt;
    std::unique_ptr<std::FILE, FileCloser> file{*opened};
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    SlhDsaSecretKey token;
    token.reserve(PQ_TOKEN_CAPACITY);
    SlhDsaSecretKey chunk(64);
    bool in_token{false};
    bool done{false};
    while (!done) {
        const size_t read{std::fread(chunk.data(), 1, chunk.size(), file.get())};
        if (read == 0) break;
        for (size_t i = 0; i < read && !done; ++i) {
            const bool blank{std::isspace(chunk[i]) != 0};
            if (!in_token) {
                in_token = !blank;
            } else if (blank) {
                done = true;
            }
            if (in_token && !done) {
                if (token.size() == PQ_TOKEN_CAPACITY) {
                    done = true;
                } else {
                    token.push_back(chunk[i]);
                }
            }
        }
    }
    WipeMemory(chunk.data(), chunk.size());
    if (token.empty()) return std::nullopt;
    return token;
}

/** Step 3: the 128-byte secret whose public half is the active key; read anew on every call. */
void LoadAuthoritySecret(const ArgsManager& args, const std::vector<unsigned char>& active_key, ScopedSecret& secret)
{
    if (active_key.size() != MINER_PQ_AUTHORITY_KEY_SIZE) Fail(RPC_MISC_ERROR, "ZLTM-PQ is active but no post-quantum authority key is known");
    const fs::path path{args.GetOptionPath("-minerauthoritypqkeyfile")};
    if (path.empty()) {
        Fail(RPC_WALLET_ERROR, "ZLTM-PQ is active: start the node with -minerauthoritypqkeyfile=<file> (see createauthoritypqkey).");
    }
    std::optional<SlhDsaSecretKey> token{ReadFirstToken(path)};
    if (!token) Fail(RPC_WALLET_ERROR, "Cannot read -minerauthoritypqkeyfile");
    std::optional<std::vector<unsigned char>> decoded{
        TryParseHex<unsigned char>(std::string_view{reinterpret_cast<const char*>(token->data()), token->size()})};
    WipeMemory(token->data(), token->size());
    if (decoded) {
        secret.bytes.assign(decoded->begin(), decoded->end());
        WipeMemory(decoded->data(), decoded->capacity());
    }
    if (secret.bytes.size() != PQ_SECRET_KEY_SIZE) {
        secret.Wipe();
        Fail(RPC_WALLET_ERROR, "-minerauthoritypqkeyfile does not hold a 128-byte SLH-DSA-SHA2-256s secret key");
    }
    if (!std::equal(active_key.begin(), active_key.end(), secret.bytes.end() - MINER_PQ_AUTHORITY_KEY_SIZE)) {
        secret.Wipe();
        Fail(RPC_WALLET_ERROR, "-minerauthoritypqkeyfile does not match the active post-quantum authority key");
    }
}

/** Pre-selects every authority coin a transaction in the next block may spend; false when there is none. */
bool SelectAuthorityCoins(const wallet::CWallet& wallet, const std::array<CScript, 2>& authority_scripts, wallet::CCoinControl& coin_control)
{
    std::lock_guard lock{wallet.cs_wallet};
    bool found{false};
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        if (!wtx.isConfirmed() && !wtx.InMempool()) continue;
        // An immature reward in the inputs would get the whole transaction refused by the pool.
        if (wallet.IsImmatureCoinbaseTx(wtx)) continue;
        for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
            const CScript& script{wtx.tx->vout[i].scriptPubKey};
            if (script != authority_scripts[0] && script != authority_scripts[1]) continue;
            const COutPoint outpoint{txid, i};
            if (wallet.IsOutpointSpent(outpoint)) continue;
            coin_control.SelectInput(outpoint);
            found = true;
        }
    }
    return found;
}

/** The index of the last output whose single push is the placeholder's size and starts with "ZLTQ". */
std::optional<size_t> FindPlaceholder(const CMutableTransaction& tx)
{
    std::optional<size_t> index;
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const std::optional<std::vector<unsigned char>> data{ExtractOpReturnData(tx.vout[i].scriptPubKey)};
        if (data && data->size() == ZLTQ_DATA_SIZE && std::string_view{reinterpret_cast<const char*>(data->data()), 4} == "ZLTQ") index = i;
    }
    return index;
}

} // namespace

std::function<void(const CTransactionRef&)> g_zltm_built_hook;

std::string SendZLTMTransaction(const JSONRPCRequest& request, const CScript& zltm_script)
{
    node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    if (node.wallet_loader == nullptr) Fail(RPC_WALLET_ERROR, "No wallet loader — start zeltar-qt with wallet support");
    wallet::WalletContext* context{node.wallet_loader->context()};
    if (context == nullptr) Fail(RPC_WALLET_ERROR, "Wallet context not available");

    const CChainParams& params{GetChainParams()};
    const Consensus::Params& consensus{params.consensus};
    const int height{NextBlockHeight(request)};
    const bool post_quantum{height >= consensus.ZLTMPQHeight};

    ScopedSecret secret;
    std::vector<unsigned char> active_key;
    if (post_quantum) {
        active_key = GetActivePQAuthorityKey(params);
        LoadAuthoritySecret(*Assert(node.args), active_key, secret);
    }

    // Only coins on the key hash's own scripts prove the authority in block connection: with any other
    // authority text the operation could never apply, so no wallet is asked to pay for it.
    const std::string authority{GetActiveAuthorityAddress(params, height)};
    const std::string no_wallet_error{"No unlocked wallet with authority address UTXOs found. Load the authority wallet (with private key for " +
                                      authority + ") and ensure it has ZLT for fees."};
    const CTxDestination authority_dest{DecodeAuthorityDestination(authority)};
    std::optional<uint160> key_hash;
    if (const auto* pkh{std::get_if<PKHash>(&authority_dest)}) key_hash = uint160{*pkh};
    if (const auto* wpkh{std::get_if<WitnessV0KeyHash>(&authority_dest)}) key_hash = uint160{*wpkh};
    if (!key_hash) Fail(RPC_WALLET_ERROR, no_wallet_error);
    const std::array<CScript, 2> authority_scripts{GetScriptForDestination(PKHash{*key_hash}),
                                                   GetScriptForDestination(WitnessV0KeyHash{*key_hash})};

    std::vector<wallet::CRecipient> recipients{{CNoDestination{zltm_script}, 0, false}};
    if (post_quantum) {
        const std::vector<unsigned char> zeros(ZLTQ_SIGNATURE_SIZE, 0);
        recipients.push_back({CNoDestination{MakeZLTQScript(zeros)}, 0, false});
    }

    std::shared_ptr<wallet::CWallet> chosen;
    // Held from the coin selection through the commit: a concurrent payment must not take the same coins.
    std::unique_lock<RecursiveMutex> chosen_lock;
    CTransactionRef tx;
    std::string build_error;
    for (const std::shared_ptr<wallet::CWallet>& wallet : wallet::LoadedWallets(*context)) {
        if (wallet->IsEncryptedAndLocked()) continue;
        wallet->WaitForChainSync();
        std::unique_lock lock{wallet->cs_wallet};
        wallet::CCoinControl coin_control;
        if (!SelectAuthorityCoins(*wallet, authority_scripts, coin_control)) continue;
        coin_control.m_change_dest = authority_dest;
        util::Result<wallet::CreatedTransactionResult> created{
            wallet::CreateTransaction(*wallet, recipients, /*change_position=*/std::nullopt, coin_control, /*sign=*/true)};
        if (!created) {
            build_error = util::ErrorString(created).original;
            continue;
        }
        chosen = wallet;
        chosen_lock = std::move(lock);
        tx = created->transaction;
        break;
    }
    if (!chosen) {
        secret.Wipe();
        if (!build_error.empty()) Fail(RPC_WALLET_ERROR, "Building the ZLTM transaction failed: " + build_error);
        Fail(RPC_WALLET_ERROR, no_wallet_error);
    }

    if (post_quantum) {
        CMutableTransaction proven{*tx};
        const std::optional<size_t> placeholder{FindPlaceholder(proven)};
        if (!placeholder) {
            secret.Wipe();
            Fail(RPC_INTERNAL_ERROR, "ZLTQ placeholder output not found");
        }
        const std::vector<unsigned char> message{BuildZLTMProofMessage(*tx, zltm_script, consensus)};
        std::array<unsigned char, PQ_RANDOMISER_SIZE> randomiser;
        FillStrongRandomBytes(randomiser);
        const std::optional<std::vector<unsigned char>> signature{SLH_DSA_SHA2_256s.Sign(
            message, std::span{reinterpret_cast<const unsigned char*>(PQ_CONTEXT.data()), PQ_CONTEXT.size()}, secret.bytes, randomiser)};
        secret.Wipe();
        if (!signature) Fail(RPC_INTERNAL_ERROR, "SLH-DSA signing failed");
        proven.vout[*placeholder].scriptPubKey = MakeZLTQScript(*signature);
        for (CTxIn& input : proven.vin) {
            input.scriptSig.clear();
            input.scriptWitness.SetNull();
        }
        if (!chosen->SignTx(proven)) Fail(RPC_WALLET_ERROR, "Re-signing the ZLTM transaction failed");
        CTransactionRef final_tx{MakeTransactionRef(std::move(proven))};
        if (!VerifyZLTQProof(*final_tx, zltm_script, consensus, active_key)) {
            Fail(RPC_INTERNAL_ERROR, "Own post-quantum proof does not verify; not broadcasting");
        }
        tx = std::move(final_tx);
    }

    if (g_zltm_built_hook) g_zltm_built_hook(tx);
    wallet::CommitOrRefuse(*chosen, tx, /*map_value=*/{});
    const std::string txid{tx->GetHash().ToString()};
    if (node.mempool && node.mempool->exists(tx->GetHash())) return txid;
    // Answered as not accepted: the record is given up, or the wallet would offer it again after
    // later blocks and an operation the caller was told failed could still be mined.
    (void)chosen->AbandonTransaction(tx->GetHash(), wallet::AbandonCause::REFUSED_AT_COMMIT);
    chosen_lock.unlock();
    Fail(RPC_VERIFY_REJECTED, "ZLTM transaction " + txid + " was not accepted to the mempool (see debug.log)");
}
