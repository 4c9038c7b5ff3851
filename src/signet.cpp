/*
 * Decides whether a block satisfies the signet challenge by turning the question into an ordinary
 * script check on two virtual transactions. BuildSignetSolutionTxs cuts the solution out of a copy
 * of the coinbase, recomputes the merkle root over that copy and places the resulting block data
 * in the first transaction, which the second one spends with the solution. The cut has to come
 * before the hashing, because a signature cannot cover itself. CheckSignetBlockSolution then runs
 * the script verifier on that spend.
 */
#include <signet.h>

#include <consensus/merkle.h>
#include <logging.h>
#include <script/interpreter.h>
#include <script/opcodes.h>
#include <script/sighash.h>
#include <script/transaction_checker.h>
#include <script/verify_flags.h>
#include <serialize.h>
#include <streams.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <exception>
#include <span>
#include <utility>
#include <vector>

namespace {

// Marks the push that holds the solution. It stays in the script after the cut, so the signed
// merkle root still covers it.
constexpr std::array<unsigned char, 4> SIGNET_HEADER{0xec, 0xc7, 0xda, 0xa2};

// The block data signed: version, previous hash, merkle root and time, without nonce and target,
// so that grinding the nonce after signing keeps the solution valid.
constexpr size_t SIGNET_BLOCK_DATA_SIZE{72};

constexpr script_verify_flags SIGNET_VERIFY_FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_WITNESS};

bool StartsWithHeader(const std::vector<unsigned char>& data)
{
    // The size test must come first: std::equal is given no end for data and would read past a
    // shorter push.
    return data.size() >= SIGNET_HEADER.size() && std::equal(SIGNET_HEADER.begin(), SIGNET_HEADER.end(), data.begin());
}

/**
 * Rebuilds the commitment script with the first header push longer than the header cut to the
 * header; the cut-off bytes are the solution. Reading stops at the first malformed operation.
 */
std::optional<std::vector<unsigned char>> TakeSolution(CScript& script)
{
    std::optional<std::vector<unsigned char>> solution;
    CScript replacement;
    const unsigned char* pc{script.data()};
    const unsigned char* const end{script.data() + script.size()};
    opcodetype opcode;
    std::vector<unsigned char> data;
    while (pc < end && ReadScriptOpcode(pc, end, opcode, &data)) {
        if (data.empty()) {
            replacement.push_back(static_cast<unsigned char>(opcode));
            continue;
        }
        // Strictly longer: a bare 4-byte header carries no solution and is copied as it is, while
        // a 76-byte push yields 72 solution bytes. Later pushes with the header are kept whole.
        if (!solution && data.size() > SIGNET_HEADER.size() && StartsWithHeader(data)) {
            solution.emplace(data.begin() + SIGNET_HEADER.size(), data.end());
            data.resize(SIGNET_HEADER.size());
        }
        replacement.AppendPushLength(data.size());
        replacement.insert(replacement.end(), data.begin(), data.end());
    }
    // Without a solution the script keeps its original bytes, since the rebuilt one may encode
    // pushes differently and lacks everything after a malformed operation.
    if (solution) script = std::move(replacement);
    return solution;
}

/** The script and witness stack of a solution, which must fill the bytes exactly. */
bool DecodeSolution(const std::vector<unsigned char>& solution, CTxIn& input)
{
    try {
        SpanReader reader{std::span<const unsigned char>{solution}};
        reader >> input.scriptSig;
        const uint64_t items{ReadCompactSize(reader)};
        // Items are appended one by one with no space reserved from the count, so an oversized
        // count runs out of bytes and ends in the catch. The input may then be half filled, and
        // the caller drops it.
        for (uint64_t i = 0; i < items; ++i) {
            std::vector<unsigned char> item;
            reader >> item;
            input.scriptWitness.stack.push_back(std::move(item));
        }
        return reader.empty();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::optional<SignetSolutionTxs> BuildSignetSolutionTxs(const CBlock& block, const CScript& challenge)
{
    CMutableTransaction to_spend;
    to_spend.version = 0;
    to_spend.nLockTime = 0;
    to_spend.vin.emplace_back(COutPoint{}, CScript() << OP_0, 0);
    to_spend.vout.emplace_back(0, challenge);

    CMutableTransaction to_sign;
    to_sign.version = 0;
    to_sign.nLockTime = 0;
    to_sign.vin.emplace_back(COutPoint{}, CScript(), 0);
    to_sign.vout.emplace_back(0, CScript() << OP_RETURN);

    if (block.vtx.empty()) return std::nullopt;
    CMutableTransaction coinbase{*block.vtx[0]};
    const int commitment_index{FindWitnessCommitmentOutput(block)};
    if (commitment_index == -1) return std::nullopt;

    // A missing solution is not an error: to_sign keeps an empty scriptSig and witness, which is
    // enough for a challenge such as OP_TRUE.
    const std::optional<std::vector<unsigned char>> solution{TakeSolution(coinbase.vout.at(commitment_index).scriptPubKey)};
    if (solution && !DecodeSolution(*solution, to_sign.vin[0])) return std::nullopt;

    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    // The first leaf comes from the cut copy, so this root differs from the header's whenever a
    // solution was removed.
    leaves.push_back(coinbase.GetHash().ToUint256());
    for (size_t i = 1; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetHash().ToUint256());
    const uint256 signet_merkle_root{MerkleRootFromLeaves(std::move(leaves))};

    DataStream block_data;
    block_data << block.nVersion << block.hashPrevBlock << signet_merkle_root << block.nTime;
    const std::span<const std::byte> data_bytes{block_data};
    // Appended after the OP_0 already there: 4 + 32 + 32 + 4 = 72 bytes, making a scriptSig of 1 +
    // 1 + 72 = 74 bytes.
    to_spend.vin[0].scriptSig << std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(data_bytes.data()),
                                                            reinterpret_cast<const unsigned char*>(data_bytes.data()) + data_bytes.size());
    assert(data_bytes.size() == SIGNET_BLOCK_DATA_SIZE);

    // Must follow the last change to to_spend, as its hash covers the scriptSig and thereby ties
    // the signature to this block.
    to_sign.vin[0].prevout = COutPoint{to_spend.GetHash(), 0};
    return SignetSolutionTxs{std::move(to_spend), std::move(to_sign)};
}

bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& consensusParams)
{
    if (block.GetHash() == consensusParams.hashGenesisBlock) return true;

    CScript challenge;
    // Copied as raw script bytes rather than pushed with <<, which would make the challenge a
    // piece of data instead of code to run.
    challenge.insert(challenge.end(), consensusParams.signetChallenge.begin(), consensusParams.signetChallenge.end());
    const std::optional<SignetSolutionTxs> txs{BuildSignetSolutionTxs(block, challenge)};
    if (!txs) {
        LogDebug(KXLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution parse failure)\n");
        return false;
    }

    const CTransaction& to_sign{txs->ToSign()};
    const CTxOut& spent{txs->ToSpend().vout[0]};
    PrecomputedTransactionData txdata;
    txdata.Init(to_sign, std::vector<CTxOut>{spent});
    // The checker keeps references to to_sign and txdata, so txs and txdata must outlive it.
    const TransactionSignatureChecker checker{&to_sign, 0, spent.nValue, txdata, MissingDataBehavior::FAIL_CHECK};
    if (!VerifyScript(to_sign.vin[0].scriptSig, spent.scriptPubKey, &to_sign.vin[0].scriptWitness, SIGNET_VERIFY_FLAGS, checker)) {
        LogDebug(KXLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution invalid)\n");
        return false;
    }
    return true;
}
