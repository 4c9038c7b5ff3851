// Upper bounds of the sizes of the REST answers, computed from what each answer reads, so that the
// HTTP server can reserve an answer's room from its budget before the answer is made. Every bound
// is at least what the answer shows, whatever the scripts hold (a script of opcodes reads as up to
// 23 characters of assembly per byte), and costs one walk over what it reads, never more. Pure
// functions; the opcode name table is built once on first use, so any thread may call them.
#ifndef ZELTAR_REST_ESTIMATE_H
#define ZELTAR_REST_ESTIMATE_H

#include <core_io.h>

#include <cstddef>

class CBlock;
class CBlockUndo;
class CScript;
class CTransaction;
class CTxOut;
class CTxUndo;

/** What an answer holds beside its items: the framing of its JSON, its closing line feed. */
inline constexpr size_t ANSWER_OVERHEAD{4096};

/** At least the length of ScriptToAsmText(script, decode_sighash). */
size_t AsmTextBound(const CScript& script, bool decode_sighash);

/** At least the JSON of the "scriptPubKey" object of script with asm, desc, hex, address and type. */
size_t ScriptPubKeyJsonBound(const CScript& script);

/** At least the JSON of an output object: its value, its index when shown, and its "scriptPubKey". */
size_t OutputJsonBound(const CTxOut& out);

/**
 * At least the JSON of TxToUniv's object for tx with its hex, with or without a block hash, and with
 * the fee (given txundo) and at SHOW_DETAILS_WITH_PREVOUT each input's spent output.
 */
size_t TransactionJsonBound(const CTransaction& tx, const CTxUndo* txundo, TxVerbosity verbosity);

/** At least the JSON of blockToJSON's object for block at verbosity, with undo's coins when given. */
size_t BlockJsonBound(const CBlock& block, const CBlockUndo* undo, TxVerbosity verbosity);

/** At least the JSON of the spent outputs of every transaction of a block with this undo record. */
size_t SpentOutputsJsonBound(const CBlockUndo& undo);
/** At least the serialized spent outputs of a block with this undo record. */
size_t SpentOutputsBytesBound(const CBlockUndo& undo);

/**
 * At least what reading an undo record of `stored` bytes holds at once: the record itself and its
 * decoded coins, whatever they spent (many coins of empty scripts hold the most per byte).
 */
size_t UndoReadBound(size_t stored);

/** At least the JSON of a UTXO answer to `asked` outpoints beside the OutputJsonBound of each coin it shows. */
size_t UtxoAnswerJsonFixed(size_t asked);
/** At least the serialized UTXO answer to `asked` outpoints beside the UtxoCoinBytesBound of each coin it shows. */
size_t UtxoAnswerBytesFixed(size_t asked);
/** At least one coin of the serialized UTXO answer. */
size_t UtxoCoinBytesBound(const CTxOut& out);

#endif // ZELTAR_REST_ESTIMATE_H
