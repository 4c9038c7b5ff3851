/*
 * Defines the raw-transaction command group and implements the handlers that look up, decode,
 * build and key-sign transactions and that decode scripts. One table of names and definition
 * functions is turned into a fixed command list, and the RPC table then receives pointers into
 * that list. Each handler works on its own request data; chain state is shared, so block index
 * entries are read under cs_main, which is held in short stretches and released before disk reads.
 * The lookup handler settles which block holds the transaction first, because the error texts, the
 * block fields and the fee and prevout details all depend on it.
 */
#include <rpc/rawtransaction.h>

#include <addresstype.h>
#include <chain.h>
#include <consensus/amount.h>
#include <hash.h>
#include <index/txindex.h>
#include <key.h>
#include <key_io.h>
#include <node/blockstorage.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/transaction.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_psbt.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/opcodes.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <txmempool.h>
#include <uint256.h>
#include <undo.h>
#include <univalue.h>
#include <util/check.h>
#include <validation.h>

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using RType = RPCResult::Type;

/** One row of the group's method table. */
struct RawTransactionMethodRow {
    // Must equal the name inside the RPCMethod that the definition returns; the list builder
    // compares the two for each row.
    std::string_view method;
    // The array size is written out, so an extra row does not compile, while too few rows would
    // leave value-initialised ones whose definition is a null pointer. Change the count together
    // with the rows.
    RPCMethod (*definition)();
};

// The group's order is part of its interface.
constexpr std::array<RawTransactionMethodRow, 15> RAWTRANSACTION_METHOD_ROWS{{
    {"getrawtransaction", &getrawtransaction},
    {"createrawtransaction", &createrawtransaction},
    {"decoderawtransaction", &decoderawtransaction},
    {"decodescript", &decodescript},
    {"combinerawtransaction", &combinerawtransaction},
    {"signrawtransactionwithkey", &signrawtransactionwithkey},
    {"decodepsbt", &decodepsbt},
    {"combinepsbt", &combinepsbt},
    {"finalizepsbt", &finalizepsbt},
    {"createpsbt", &createpsbt},
    {"converttopsbt", &converttopsbt},
    {"utxoupdatepsbt", &utxoupdatepsbt},
    {"descriptorprocesspsbt", &descriptorprocesspsbt},
    {"joinpsbts", &joinpsbts},
    {"analyzepsbt", &analyzepsbt},
}};

// Builds one command per table row, in table order, under the "rawtransactions" category. A name
// mismatch throws out of here, and because the caller runs this as the initialiser of a static,
// nothing is kept and the next call tries again.
std::vector<CRPCCommand> BuildRawTransactionCommands()
{
    std::vector<CRPCCommand> commands;
    for (const RawTransactionMethodRow& row : RAWTRANSACTION_METHOD_ROWS) {
        // The command is built first because its name only exists once the definition has run; the
        // check then compares that name with the row.
        commands.emplace_back("rawtransactions", row.definition);
        // A definition in the wrong row would reorder the group's help and table silently.
        CHECK_NONFATAL(commands.back().name == row.method);
    }
    return commands;
}

/** Whether the node runs a transaction index, and whether it had caught up with the active chain. */
struct TransactionIndexState {
    // When this is false, synced is false as well and says nothing, so test present first.
    bool present{false};
    bool synced{false};
};

/** Waits for the transaction index (without cs_main), so an answer of "not found" reflects the tip. */
TransactionIndexState WaitForTransactionIndex()
{
    // Without an index there is nothing to wait for, and the defaults (absent, not synced) are the
    // answer.
    if (!g_transaction_index) return {};
    return {.present = true, .synced = g_transaction_index->BlockUntilSyncedToCurrentChain()};
}

// Picks the reason for a failed lookup that named no block. The order of the tests matters: a node
// without an index also has synced false, so testing synced first would tell its operator that
// indexing is still in progress.
std::string TransactionNotFoundMessage(const TransactionIndexState& index)
{
    if (!index.present) return "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction queries";
    if (!index.synced) return "No such mempool transaction. Blockchain transactions are still in the process of being indexed";
    return "No such mempool or blockchain transaction";
}

// Copies the status flags under cs_main. The copy can be out of date as soon as the lock is
// released, for example when pruning removes the block's files, so callers must still handle a
// failed read.
uint32_t ReadBlockStatus(const CBlockIndex& blockindex)
{
    std::lock_guard lock{cs_main};
    return blockindex.nStatus;
}

/** The transaction's undo record in the block's undo data, or null when the block does not hold it. */
const CTxUndo* FindTransactionUndo(const CTransaction& tx, const CBlock& block, const CBlockUndo& blockundo)
{
    // Undo records start at the second transaction, so the one at position 3 has record 2. At
    // position 0 the unsigned subtraction would wrap to the largest size_t and at() would throw
    // std::out_of_range; the caller turns coinbase transactions away beforehand. The returned
    // pointer points into blockundo and is valid only as long as that object is.
    for (size_t position{0}; position < block.vtx.size(); ++position) {
        if (block.vtx[position]->GetWitnessHash() != tx.GetWitnessHash()) continue;
        // The undo data has no record for the coinbase; a short list is the container's range error.
        return &blockundo.vtxundo.at(position - 1);
    }
    return nullptr;
}

// Describes the verbosity 1 object: first the members that the handler and
// TransactionWithBlockInfoToJSON add, then the ones shared with other transaction decoders. The
// block members are optional because a mempool transaction has none and one in a stale block has
// only some.
std::vector<RPCResult> VerboseTransactionDoc()
{
    std::vector<RPCResult> members{
        {RType::BOOL, "in_active_chain", /*optional=*/true,
         "Whether specified block is in the active chain or not (only present with explicit \"blockhash\" argument)"},
        {RType::STR_HEX, "blockhash", /*optional=*/true, "the block hash"},
        {RType::NUM, "confirmations", /*optional=*/true, "The confirmations"},
        {RType::TIMESTAMP, "blocktime", /*optional=*/true, "The block time expressed in " + UNIX_EPOCH_TIME},
        {RType::NUM, "time", /*optional=*/true, "Same as \"blocktime\""},
        {RType::STR_HEX, "hex", "The serialized, hex-encoded data for 'txid'"},
    };
    // The temporary vector lives until the loop ends, and binding by non-const reference lets each
    // entry be moved out instead of copied.
    for (RPCResult& member : TransactionResultDoc({.txid_description = "The transaction id (same as provided)"})) {
        members.push_back(std::move(member));
    }
    return members;
}

} // namespace

// The returned span views the static list, so it stays valid between calls. The list is const,
// which keeps the element addresses fixed for those who store them.
std::span<const CRPCCommand> RawTransactionRPCCommands()
{
    // A function-local static: concurrent first calls build the list once; it lives until exit.
    static const std::vector<CRPCCommand> commands{BuildRawTransactionCommands()};
    return commands;
}

// Hands the table the address of each command, not a copy. That works because the elements belong
// to a static vector that is never resized after it is built.
void AppendRawTransactionCommands(CRPCTable& table)
{
    for (const CRPCCommand& command : RawTransactionRPCCommands()) table.appendCommand(command.name, &command);
}

// Writes the transaction first and its block context after it. A null hash adds nothing more, an
// unknown block adds only "blockhash", a block off the active chain adds "blockhash" and zero
// confirmations, and a block on the chain gets the confirmations and both time members.
void TransactionWithBlockInfoToJSON(const CTransaction& tx, const uint256& hash_block, UniValue& entry, Chainstate& active_chainstate,
                                    const CTxUndo* txundo, TxVerbosity verbosity)
{
    // A zero block hash here keeps TxToUniv from writing "blockhash" before the block context.
    TxToUniv(tx, uint256{}, entry, /*include_hex=*/true, txundo, verbosity);
    // A null hash means that no block is known for the transaction, as with one found in the
    // mempool.
    if (hash_block.IsNull()) return;

    // Taken only after the transaction has been converted, so that work does not hold up
    // validation. A single hold covers the lookup, the membership test and the tip height, so that
    // all three describe the same chain.
    std::lock_guard lock{cs_main};
    entry.AppendKeyValue("blockhash", hash_block.ToHex());
    const CBlockIndex* blockindex{active_chainstate.m_blockman.LookupBlockIndex(hash_block)};
    if (blockindex == nullptr) return;
    // A stale block has a height too, and the formula below would give it a false positive count;
    // it therefore reports 0 and no times.
    if (!active_chainstate.m_chain.Includes(blockindex)) {
        entry.AppendKeyValue("confirmations", 0);
        return;
    }
    // The containing block counts as the first confirmation: with the tip at height 100, a
    // transaction in block 98 has 100 + 1 - 98 = 3, and one in the tip block has 1.
    entry.AppendKeyValue("confirmations", active_chainstate.m_chain.TipHeight() + 1 - blockindex->nHeight);
    // Both members carry the block header's time; "time" is not the moment at which the node first
    // saw the transaction.
    entry.AppendKeyValue("time", int64_t{blockindex->nTime});
    entry.AppendKeyValue("blocktime", int64_t{blockindex->nTime});
}

// Runs in stages: parse the arguments, resolve the named block or wait for the index, look the
// transaction up, and then answer at the level asked for. Verbosity 2 falls back to the verbosity
// 1 answer when undo data cannot apply, but fails when the data should be there and cannot be
// read.
RPCMethod getrawtransaction()
{
    return RPCMethod{
        "getrawtransaction",
        "By default, this call only returns a transaction if it is in the mempool. If -txindex is enabled\n"
        "and no blockhash argument is passed, it will return the transaction if it is in the mempool or any block.\n"
        "If a blockhash argument is passed, it will return the transaction if\n"
        "the specified block is available and the transaction is in that block.\n"
        "\n"
        "Hint: Use gettransaction for wallet transactions.\n"
        "\n"
        "If verbosity is 0 or omitted, returns the serialized transaction as a hex-encoded string.\n"
        "If verbosity is 1, returns a JSON Object with information about the transaction.\n"
        "If verbosity is 2, returns a JSON Object with information about the transaction, including fee and prevout information.",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{0},
             "0 for hex-encoded data, 1 for a JSON object, and 2 for JSON object with fee and prevout", RPCArgOptions{.no_type_check = true}},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "The block in which to look for the transaction"},
        },
        {
            RPCResult{"if verbosity is not set or set to 0", RType::STR, "data", "The serialized transaction as a hex-encoded string for 'txid'"},
            RPCResult{"if verbosity is set to 1", RType::OBJ, "", "", VerboseTransactionDoc()},
            RPCResult{"for verbosity = 2", RType::OBJ, "", "",
                      {
                          {RType::ELISION, "", "Same output as verbosity = 1"},
                          {RType::NUM, "fee", /*optional=*/true,
                           std::string{"transaction fee in "} + CURRENCY_UNIT + ", omitted if block undo data is not available"},
                          {RType::ARR, "vin", "",
                           {
                               {RType::OBJ, "", "utxo being spent",
                                {
                                    {RType::ELISION, "", "Same output as verbosity = 1"},
                                    {RType::OBJ, "prevout", /*optional=*/true, "The previous output, omitted if block undo data is not available",
                                     {
                                         {RType::BOOL, "generated", "Coinbase or not"},
                                         {RType::NUM, "height", "The height of the prevout"},
                                         {RType::AMOUNT, "value", std::string{"The value in "} + CURRENCY_UNIT},
                                         {RType::OBJ, "scriptPubKey", "", ScriptPubKeyResultDoc()},
                                     }},
                                }},
                           }},
                      }},
        },
        RPCExamples{HelpCliCommand("getrawtransaction", "\"mytxid\"") + HelpCliCommand("getrawtransaction", "\"mytxid\" 1") +
                    HelpCurlCommand("getrawtransaction", "\"mytxid\", 1") + HelpCliCommand("getrawtransaction", "\"mytxid\" 0 \"myblockhash\"") +
                    HelpCliCommand("getrawtransaction", "\"mytxid\" 1 \"myblockhash\"") +
                    HelpCliCommand("getrawtransaction", "\"mytxid\" 2 \"myblockhash\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};

            const uint256 hash{ParseHashParam(request.params[0], "parameter 1")};
            // Checked before the other arguments: its answer does not depend on them.
            if (hash == chainman.GetParams().genesis.hashMerkleRoot) {
                // The Merkle root of a block with a single transaction is that transaction's id,
                // so comparing the requested id with the root recognises the genesis coinbase
                // without reading the block.
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                             "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved");
            }
            // Booleans are accepted beside numbers, which is why the argument is declared with
            // no_type_check. The tests further down treat values below 0 like 0 and values above 2
            // like 2.
            const int verbosity{ParseVerbosityParam(request.params[1], /*default_verbosity=*/0, /*allow_bool=*/true)};

            // Null here means that the caller named no block. The index wait, the error text and
            // "in_active_chain" all rely on that meaning, which ends once the variable is
            // reassigned after the lookup.
            const CBlockIndex* blockindex{nullptr};
            if (!request.params[2].IsNull()) {
                // Guards the index lookup only. If parsing or the lookup throws, the guard
                // releases the lock during unwinding.
                std::lock_guard lock{cs_main};
                const uint256 block_hash{ParseHashParam(request.params[2], "parameter 3")};
                blockindex = chainman.m_blockman.LookupBlockIndex(block_hash);
                if (blockindex == nullptr) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block hash not found");
            }
            // The wait may take long and so happens with cs_main released. A request that names a
            // block skips it; the default state it gets instead is not consulted, because the
            // error branch looks at blockindex first.
            const TransactionIndexState index{blockindex == nullptr ? WaitForTransactionIndex() : TransactionIndexState{}};

            // Filled in by the lookup with the hash of the containing block. If it stays null, the
            // JSON carries no block members.
            uint256 hash_block;
            const CTransactionRef tx{node::LookupTransaction(blockindex, node.mempool.get(), Txid::FromUint256(hash), chainman.m_blockman, hash_block)};
            if (!tx) {
                std::string message;
                if (blockindex != nullptr) {
                    // Separates "could not look" from "looked and did not find": without stored
                    // block data, because the block was pruned or only its header is known, the
                    // node cannot say whether the transaction is in it. The status is read only
                    // after a failed lookup, so a success costs no extra lock.
                    if (!(ReadBlockStatus(*blockindex) & BLOCK_HAVE_DATA)) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Block not available");
                    message = "No such transaction found in the provided block";
                } else {
                    message = TransactionNotFoundMessage(index);
                }
                // The hint about gettransaction is added to both kinds of message, which is why
                // neither text ends with a full stop.
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, message + ". Use gettransaction for wallet transactions.");
            }

            // The hex answer needs no block context, so it returns before any of the JSON work and
            // its locking.
            if (verbosity <= 0) return EncodeHexTransaction(*tx);

            UniValue result{UniValue::VOBJ};
            if (blockindex != nullptr) {
                std::lock_guard lock{cs_main};
                // Reported only when the caller named the block, and written first so that it
                // leads the object. A named block may lie on a stale branch, where this is false.
                result.AppendKeyValue("in_active_chain", chainman.ActiveChain().Includes(blockindex));
            } else {
                std::lock_guard lock{cs_main};
                // From here on blockindex means the block that holds the transaction, whoever
                // named it. It is null when no such block is known, as for a mempool transaction,
                // and the test before the undo data is read relies on that.
                blockindex = chainman.m_blockman.LookupBlockIndex(hash_block);
            }
            Chainstate& chainstate{chainman.ActiveChainstate()};
            // Leaves before any undo data is touched, so verbosity 1 never fails for want of it.
            if (verbosity == 1) {
                TransactionWithBlockInfoToJSON(*tx, hash_block, result, chainstate, nullptr, TxVerbosity::SHOW_DETAILS);
                return result;
            }

            // Fee and prevouts come from the undo data, which only a connected block has: a block
            // stored but never connected (a stale branch) gets the verbosity-1 answer.
            constexpr uint32_t data_and_undo{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};
            // The null test must come before the status read, which dereferences the pointer.
            // Comparing the masked status with the whole mask demands both flags: a block with
            // only BLOCK_HAVE_DATA gives a non-zero result that still differs from the mask. A
            // coinbase spends no outputs and so has no undo record.
            if (tx->IsCoinBase() || blockindex == nullptr || (ReadBlockStatus(*blockindex) & data_and_undo) != data_and_undo) {
                TransactionWithBlockInfoToJSON(*tx, hash_block, result, chainstate, nullptr, TxVerbosity::SHOW_DETAILS);
                return result;
            }
            CBlockUndo blockundo;
            // The flags promised this data, but the lock has been released since they were read,
            // so pruning can remove the files in between. That is reported as an internal error,
            // not hidden behind a reduced answer.
            if (!chainman.m_blockman.ReadBlockUndo(blockundo, *blockindex)) {
                throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR,
                                             "Undo data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.");
            }
            // The undo data does not name its transactions; the block is read as well because only
            // the position in it links the transaction to its record.
            CBlock block;
            if (!chainman.m_blockman.ReadBlock(block, *blockindex)) {
                throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR,
                                             "Block data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.");
            }
            // Points into blockundo, which therefore has to stay in scope until the JSON is
            // written.
            const CTxUndo* txundo{FindTransactionUndo(*tx, block, blockundo)};
            TransactionWithBlockInfoToJSON(*tx, hash_block, result, chainstate, txundo, TxVerbosity::SHOW_DETAILS_WITH_PREVOUT);
            return result;
        },
    };
}

RPCMethod decoderawtransaction()
{
    return RPCMethod{
        "decoderawtransaction",
        "Return a JSON object representing the serialized, hex-encoded transaction.",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction hex string"},
            {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"},
             "Whether the transaction hex is a serialized witness transaction.\n"
             "If iswitness is not present, heuristic tests will be used in decoding.\n"
             "If true, only witness deserialization will be tried.\n"
             "If false, only non-witness deserialization will be tried.\n"
             "This boolean should reflect whether the transaction has inputs\n"
             "(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        RPCResult{RType::OBJ, "", "", TransactionResultDoc({.txid_description = "The transaction id"})},
        RPCExamples{HelpCliCommand("decoderawtransaction", "\"hexstring\"") + HelpCurlCommand("decoderawtransaction", "\"hexstring\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // Three-valued: absent tries both forms, a boolean only the form it names.
            const UniValue& iswitness{request.params[1]};
            // An absent argument sets both flags, true leaves only the witness form and false only
            // the other. The null test comes first because GetBool on a null value would throw a
            // type error.
            const bool try_witness{iswitness.IsNull() || iswitness.GetBool()};
            const bool try_no_witness{iswitness.IsNull() || !iswitness.GetBool()};

            CMutableTransaction mtx;
            // The decoder takes the no-witness flag before the witness flag, the reverse of the
            // declarations above. Both are plain bool, so swapped arguments would compile and
            // invert the caller's choice.
            if (!DecodeHexTransaction(mtx, request.params[0].GetStr(), try_no_witness, try_witness)) {
                throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed");
            }
            UniValue result{UniValue::VOBJ};
            // The zero hash keeps block members out, since a bare transaction has no known block,
            // and the hex is left out because the caller has just supplied it.
            TxToUniv(CTransaction{std::move(mtx)}, uint256{}, result, /*include_hex=*/false);
            return result;
        },
    };
}

namespace {

/** Whether a P2SH wrapping of the script makes sense: a kind that may be wrapped and a script that could run as a redeem script. */
bool CanWrapInScriptHash(const CScript& script, OutputScriptKind kind)
{
    // There is no default case, so a compiler that checks enum switches can point out a new kind
    // that nobody has sorted into either group.
    switch (kind) {
    case OutputScriptKind::ANCHOR:
    case OutputScriptKind::SCRIPTHASH:
    case OutputScriptKind::NULLDATA:
    case OutputScriptKind::WITNESS_V1_TAPROOT:
    case OutputScriptKind::WITNESS_UNKNOWN:
        // None of these gains from a P2SH wrapper: P2SH is not evaluated recursively, a null-data
        // output cannot be spent, and taproot rules apply only to a native witness v1 output.
        return false;
    case OutputScriptKind::NONSTANDARD:
    case OutputScriptKind::PUBKEY:
    case OutputScriptKind::PUBKEYHASH:
    case OutputScriptKind::MULTISIG:
    case OutputScriptKind::WITNESS_V0_SCRIPTHASH:
    case OutputScriptKind::WITNESS_V0_KEYHASH:
        break;
    }
    // Has to run before the opcode walk: once HasValidOps has accepted the script, each GetOp in
    // the loop is expected to succeed, and the check there fails only if the two disagree.
    if (!script.HasValidOps() || script.IsUnspendable()) return false;
    // Tapscript-only opcodes make no sense in a legacy or witness v0 redeem script.
    for (CScript::const_iterator it{script.begin()}; it != script.end();) {
        // GetOp moves the iterator past the opcode and its pushed data, so the loop header has no
        // increment. Data bytes that happen to equal a tapscript opcode are skipped along with
        // their push and do not count.
        opcodetype opcode;
        CHECK_NONFATAL(script.GetOp(it, opcode));
        if (opcode == OP_CHECKSIGADD || IsSuccessOpcode(opcode)) return false;
    }
    return true;
}

/** Whether a witness v0 wrapping of the script makes sense; witness v0 allows only compressed keys. */
bool CanWrapInWitness(OutputScriptKind kind, const std::vector<std::vector<unsigned char>>& solutions)
{
    // Asked only after the P2SH test has passed, so validity and tapscript opcodes are not
    // examined again here.
    switch (kind) {
    case OutputScriptKind::NONSTANDARD:
    case OutputScriptKind::PUBKEYHASH:
        // A public key hash does not reveal whether its key is compressed, so this kind is
        // accepted without a key check.
        return true;
    case OutputScriptKind::PUBKEY:
    case OutputScriptKind::MULTISIG:
        // For a 2-of-3 multisig the solutions are the count 2, three keys and the count 3. The
        // counts are skipped, three 33-byte compressed keys pass, and one 65-byte uncompressed key
        // makes the whole script unfit.
        for (const std::vector<unsigned char>& solution : solutions) {
            // The one-byte solutions are a multisig script's counts.
            if (solution.size() != 1 && !CPubKey{solution}.IsCompressed()) return false;
        }
        return true;
    case OutputScriptKind::ANCHOR:
    case OutputScriptKind::SCRIPTHASH:
    case OutputScriptKind::NULLDATA:
    case OutputScriptKind::WITNESS_V0_SCRIPTHASH:
    case OutputScriptKind::WITNESS_V0_KEYHASH:
    case OutputScriptKind::WITNESS_V1_TAPROOT:
    case OutputScriptKind::WITNESS_UNKNOWN:
        // A script that is already a witness program gets no second witness layer. The two v0
        // kinds can still have a P2SH address, since the other test accepts them.
        return false;
    }
    // Each listed kind returns inside the switch, so only a value outside the enumeration gets
    // here, and it raises an internal error instead of a guessed answer.
    NonFatalUnreachable();
}

} // namespace

// Builds the answer in layers: the script itself, then its P2SH address, then its witness form.
// Each layer is added only if the one before it applied, so a script unfit for P2SH gets no
// "segwit" member either.
RPCMethod decodescript()
{
    return RPCMethod{
        "decodescript",
        "Decode a hex-encoded script.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hex-encoded script"},
        },
        RPCResult{RType::OBJ, "", "",
                  {
                      {RType::STR, "asm", "Disassembly of the script"},
                      {RType::STR, "desc", "Inferred descriptor for the script"},
                      {RType::STR, "type", "The output type (e.g. " + JoinedOutputTypeNames() + ")"},
                      {RType::STR, "address", /*optional=*/true, "The Zeltar address (only if a well-defined address exists)"},
                      {RType::STR, "p2sh", /*optional=*/true,
                       "address of P2SH script wrapping this redeem script (not returned for types that should not be wrapped)"},
                      {RType::OBJ, "segwit", /*optional=*/true,
                       "Result of a witness output script wrapping this redeem script (not returned for types that should not be wrapped)",
                       {
                           {RType::STR, "asm", "Disassembly of the output script"},
                           {RType::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                           {RType::STR, "type", "The type of the output script (e.g. witness_v0_keyhash or witness_v0_scripthash)"},
                           {RType::STR, "address", /*optional=*/true, "The Zeltar address (only if a well-defined address exists)"},
                           {RType::STR, "desc", "Inferred descriptor for the script"},
                           {RType::STR, "p2sh-segwit", "address of the P2SH script wrapping this witness redeem script"},
                       }},
                  }},
        RPCExamples{HelpCliCommand("decodescript", "\"hexstring\"") + HelpCurlCommand("decodescript", "\"hexstring\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            UniValue result{UniValue::VOBJ};
            CScript script;
            // The empty text is the empty script, which ParseHexParam would refuse.
            if (!request.params[0].GetStr().empty()) {
                const std::vector<unsigned char> bytes{ParseHexParam(request.params[0], "argument")};
                script = CScript(bytes.data(), bytes.data() + bytes.size());
            }
            // Written before any of the wrapping tests, so that each decodable script gets at
            // least these members, however early the handler returns.
            ScriptPubKeyToUniValue(script, result, /*include_hex=*/false, /*include_address=*/true);

            std::vector<std::vector<unsigned char>> solutions;
            // Fills solutions with the parts the kind is made of, such as the key or the key hash;
            // the branches below read them according to the kind.
            const OutputScriptKind kind{ClassifyOutputScript(script, solutions)};
            if (!CanWrapInScriptHash(script, kind)) return result;
            result.AppendKeyValue("p2sh", EncodeDestination(ScriptHash(script)));
            if (!CanWrapInWitness(kind, solutions)) return result;

            CScript witness_script;
            FlatSigningProvider provider;
            if (kind == OutputScriptKind::PUBKEY) {
                // The solution is the full public key, so it is hashed here to obtain the witness
                // key hash.
                witness_script = GetScriptForDestination(WitnessV0KeyHash(Hash160(solutions[0])));
            } else if (kind == OutputScriptKind::PUBKEYHASH) {
                // The solution is already the 20-byte key hash and is used as it stands; hashing
                // it again would yield an address that the key could not spend from.
                witness_script = GetScriptForDestination(WitnessV0KeyHash(uint160{solutions[0]}));
            } else {
                // Known to the provider, so the inferred descriptor names the wrapped script.
                provider.scripts[CScriptID(script)] = script;
                witness_script = GetScriptForDestination(WitnessV0ScriptHash(script));
            }
            UniValue segwit{UniValue::VOBJ};
            ScriptPubKeyToUniValue(witness_script, segwit, /*include_hex=*/true, /*include_address=*/true, &provider);
            // Wraps the witness program, not the decoded script. The top-level "p2sh" member wraps
            // the script directly, so the two addresses differ.
            segwit.AppendKeyValue("p2sh-segwit", EncodeDestination(ScriptHash(witness_script)));
            result.AppendKeyValue("segwit", std::move(segwit));
            return result;
        },
    };
}

// The order of these entries is a contract with the handler, which reads inputs, outputs, locktime
// and replaceable as params 0 to 3. Only the version is found by name, so moving or inserting an
// argument before the others means changing those indices as well.
std::vector<RPCArg> CreateTransactionArgs()
{
    return {
        {"inputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The inputs",
         {
             {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                  {"sequence", RPCArg::Type::NUM, RPCArg::DefaultText{"depends on the value of the 'replaceable' and 'locktime' arguments"},
                   "The sequence number"},
              }},
         }},
        {"outputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
         "The outputs specified as key-value pairs.\n"
         "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
         "At least one output of either type must be specified.\n"
         "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\n"
         "                             accepted as second parameter.",
         {
             {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Presence::MAY_OMIT, "",
              {
                  {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
                   std::string{"A key-value pair. The key (string) is the zeltar address, the value (float or string) is the amount in "} +
                       CURRENCY_UNIT},
              }},
             {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
              {
                  {"data", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
                   "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part of an OP_RETURN output"},
              }},
         },
         // The older object form is accepted too, so the framework must not insist on an array.
         RPCArgOptions{.no_type_check = true}},
        {"locktime", RPCArg::Type::NUM, RPCArg::Default{0}, "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"replaceable", RPCArg::Type::BOOL, RPCArg::Default{true},
         "Marks this transaction as KEP125-replaceable.\n"
         "Allows this transaction to be replaced by a transaction with higher fees. If provided, it is an error if explicit sequence "
         "numbers are incompatible."},
        {"version", RPCArg::Type::NUM, RPCArg::Default{2}, "Transaction version"},
    };
}

// Only assembles the transaction from its arguments: nothing is looked up in the chain or the
// mempool here, so whether the inputs exist is not checked.
RPCMethod createrawtransaction()
{
    const std::string address{RPC_EXAMPLE_ADDRESSES[0]};
    const std::string inputs_cli{"\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\""};
    const std::string inputs_json{"[{\"txid\":\"myid\",\"vout\":0}]"};
    return RPCMethod{
        "createrawtransaction",
        "Create a transaction spending the given inputs and creating new outputs.\n"
        "Outputs can be addresses or data.\n"
        "Returns hex-encoded raw transaction.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        CreateTransactionArgs(),
        RPCResult{RType::STR_HEX, "transaction", "hex string of the transaction"},
        RPCExamples{HelpCliCommand("createrawtransaction", inputs_cli + " \"[{\\\"" + address + "\\\":0.01}]\"") +
                    HelpCliCommand("createrawtransaction", inputs_cli + " \"[{\\\"data\\\":\\\"00010203\\\"}]\"") +
                    HelpCurlCommand("createrawtransaction", inputs_json + ", [{\"" + address + "\":0.01}]") +
                    HelpCurlCommand("createrawtransaction", inputs_json + ", [{\"data\":\"00010203\"}]")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // Three states are kept apart: unset when the caller said nothing, otherwise the
            // explicit choice. Collapsing unset into the default would hide from the builder that
            // the caller made no demand, and the help promises an error only for a conflict with a
            // value that was provided.
            std::optional<bool> replaceable;
            if (!request.params[3].IsNull()) replaceable = request.params[3].GetBool();
            // Read by name so an absent version takes the declared default.
            const unsigned int version{self.ArgValue<unsigned int>(self.GetParamIndex("version"))};
            const CMutableTransaction tx{
                BuildTransactionFromRPCParams(request.params[0], request.params[1], request.params[2], replaceable, version)};
            // The transaction still has no signatures; the hex is the input for a later signing
            // step.
            return EncodeHexTransaction(CTransaction{tx});
        },
    };
}

namespace {

/** The caller's keys by key id; a repeated key keeps its first copy. The secrets live in locked memory. */
void AddPrivateKeys(const UniValue& privkeys, FlatSigningProvider& keystore)
{
    // Stops at the first invalid key by throwing. Keys added earlier stay in the keystore, which
    // the caller's unwinding then destroys.
    for (const UniValue& text : privkeys.GetArray().GetValues()) {
        const CKey key{DecodeSecret(text.GetStr())};
        // The message does not repeat the supplied text, so a mistyped secret is not echoed in the
        // reply.
        if (!key.IsValid()) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
        const CPubKey pubkey{key.GetPubKey()};
        // Public and private key are stored under the same id, so that a signer which finds a key
        // hash in a script can look up both halves.
        const CKeyID id{pubkey.GetID()};
        keystore.pubkeys.emplace(id, pubkey);
        keystore.keys.emplace(id, key);
    }
}

} // namespace

// Signs with the caller's keys alone. The order is decode, load keys, find the spent outputs,
// apply the caller's own outputs, sign; a malformed transaction or key therefore fails before any
// chain or mempool lookup.
RPCMethod signrawtransactionwithkey()
{
    return RPCMethod{
        "signrawtransactionwithkey",
        "Sign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second argument is an array of base58-encoded private\n"
        "keys that will be the only keys used to sign the transaction.\n"
        "The third optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but may not yet be in the block chain.\n",
        {
            {"hexstring", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction hex string"},
            {"privkeys", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The base58-encoded private keys for signing",
             {
                 {"privatekey", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "private key in base58-encoding", RPCArgOptions{.secret = true}},
             }},
            {"prevtxs", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "The previous dependent transaction outputs",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                      {"scriptPubKey", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "output script"},
                      {"redeemScript", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "(required for P2SH) redeem script"},
                      {"witnessScript", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "(required for P2WSH or P2SH-P2WSH) witness script"},
                      {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::MAY_OMIT, "(required for Segwit inputs) the amount spent"},
                  }},
             }},
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
             "The signature hash type. Must be one of:\n" + SighashNamesHelp()},
        },
        SigningResultDoc(),
        RPCExamples{HelpCliCommand("signrawtransactionwithkey", "\"myhex\" \"[\\\"key1\\\",\\\"key2\\\"]\"") +
                    HelpCurlCommand("signrawtransactionwithkey", "\"myhex\", [\"key1\",\"key2\"]")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CMutableTransaction mtx;
            // Only the witness form: a transaction without inputs reads as a witness marker and fails.
            if (!DecodeHexTransaction(mtx, request.params[0].GetStr(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed. Make sure the tx has at least one input.");
            }
            // Lives only for this request: the keys' locked memory is wiped when it goes.
            FlatSigningProvider keystore;
            // Fills the keystore that ParsePrevoutParams and the signing step receive below, so
            // both work with the same set of keys.
            AddPrivateKeys(request.params[1], keystore);

            std::map<COutPoint, Coin> coins;
            // The subscript inserts an empty Coin for each spent output, and these map keys tell
            // FindCoins what to look for. Two inputs with the same prevout share one entry.
            for (const CTxIn& input : mtx.vin) coins[input.prevout];
            node::FindCoins(EnsureAnyNodeContext(request.context), coins);
            // Comes after FindCoins so that the caller's outputs are applied to coins already
            // looked up; in the other order the lookup would run over the caller's entries. This
            // is how outputs of transactions the node does not know yet can be signed for.
            ParsePrevoutParams(request.params[2], &keystore, coins);

            UniValue result{UniValue::VOBJ};
            // Takes mtx as a mutable object together with the finished keystore and coins, so this
            // has to be the last step. The hash type is passed on unparsed, null included.
            SignTransactionToJSON(mtx, &keystore, coins, request.params[3], result);
            return result;
        },
    };
}
