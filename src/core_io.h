// Chain data as users read and type it: amounts as JSON numbers, scripts as assembly and as
// round-trippable script text, locking-script and transaction objects, transaction hex, signature
// hash names, and the parsers of script text, hash names and hex transactions, blocks and headers.
// Used by the RPC calls, REST and the wallet's transaction views. Pure functions; the name tables
// are constant or built once on first use, so any thread may call them.
#ifndef ZELTAR_CORE_IO_H
#define ZELTAR_CORE_IO_H

#include <consensus/amount.h>
#include <script/script.h>
#include <util/result.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

class CBlock;
class CBlockHeader;
struct CMutableTransaction;
class CTransaction;
class CTxOut;
class CTxUndo;
class SigningProvider;
class UniValue;
class uint256;

/** How much of a transaction a JSON answer shows; compared by number. */
enum class TxVerbosity {
    SHOW_IDS,                 //!< ids only (block listings); TxToUniv refuses it
    SHOW_DETAILS,             //!< every member, no spent outputs
    SHOW_DETAILS_WITH_PREVOUT //!< also each input's spent output, from the undo record
};

/**
 * The signature hash types that have a name, ordered by their byte. A constant array rather than
 * a map object, so that readers in other units' static initialisers never see it unbuilt.
 */
inline constexpr std::array<std::pair<unsigned char, std::string_view>, 6> SIGHASH_TYPE_NAMES{{
    {0x01, "ALL"},
    {0x02, "NONE"},
    {0x03, "SINGLE"},
    {0x81, "ALL|ANYONECANPAY"},
    {0x82, "NONE|ANYONECANPAY"},
    {0x83, "SINGLE|ANYONECANPAY"},
}};

// Writing (core_write.cpp)

/** Exactly eight decimals, "-" only for negative amounts, never an exponent or rounding. */
UniValue AmountToUniValue(const CAmount& amount);

/**
 * Assembly text: pushes of up to 4 bytes as numbers, longer ones as hex, other opcodes by name;
 * a malformed push ends the text with "[error]". With decode_sighash, strictly encoded signatures
 * in a spendable script are shown with their hash type as "[NAME]".
 */
std::string ScriptToAsmText(const CScript& script, bool decode_sighash = false);

/** The script text that ScriptFromText reads back to exactly these bytes, for any byte string. */
std::string ScriptToText(const CScript& script);

/**
 * Sets "asm", "desc" (include_address: the descriptor inferred with provider, or with no data),
 * "hex" (include_hex), "address" (include_address, when there is one and the script is not a bare
 * key) and "type" in `out`; throws UniValue::type_error when `out` is not an object.
 */
void ScriptPubKeyToUniValue(const CScript& script, UniValue& out, bool include_hex, bool include_address,
                            const SigningProvider* provider = nullptr);

/**
 * Sets the members of the transaction object in `entry`. With an undo record (one coin per input)
 * also "fee" and, at SHOW_DETAILS_WITH_PREVOUT, each input's "prevout". Throws NonFatalCheckError
 * for SHOW_IDS or a short undo record (nothing set) and for a fee outside the money range (members
 * up to "vout" set).
 */
void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex = true,
              const CTxUndo* txundo = nullptr, TxVerbosity verbosity = TxVerbosity::SHOW_DETAILS,
              const std::function<bool(const CTxOut&)>& is_change_func = {});

/** Lower-case hex of the transaction, with marker, flag and witnesses only when some input has a witness. */
std::string EncodeHexTransaction(const CTransaction& tx);

/** The name of a hash type byte from SIGHASH_TYPE_NAMES, or the empty text. */
std::string SighashToText(unsigned char sighash_type);

// Reading (core_read.cpp)

/**
 * Parses script text: numbers, "0x" raw bytes, 'quoted' pushes and opcode names, separated by
 * space, tab and line feed. Throws std::runtime_error with "script parse error: ..." texts.
 */
CScript ScriptFromText(const std::string& text);

/** "DEFAULT" (0) or a name of SIGHASH_TYPE_NAMES; otherwise the error "'<text>' is not a valid sighash parameter.". */
util::Result<int> SighashFromText(const std::string& text);

/**
 * Decodes hex into tx, trying the extended reading and then the legacy one as the flags allow,
 * preferring a reading whose scripts pass CheckTransactionScripts. tx changes only on true.
 */
bool DecodeHexTransaction(CMutableTransaction& tx, const std::string& hex_tx, bool try_no_witness, bool try_witness);

/** Decodes a block; bytes after the last transaction are ignored. block changes only on true. */
bool DecodeHexBlock(CBlock& block, const std::string& hex_block);

/** Decodes the first 80 bytes as a header; later bytes are ignored. header changes only on true. */
bool DecodeHexBlockHeader(CBlockHeader& header, const std::string& hex_header);

/** Every script (input scripts only outside a coinbase) reads, has known opcodes, small pushes and at most 10,000 bytes. */
bool CheckTransactionScripts(const CMutableTransaction& tx);

#endif // ZELTAR_CORE_IO_H
