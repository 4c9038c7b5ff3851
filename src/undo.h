// Undo data: the coins a block's transactions spent, kept beside the block so it can be
// disconnected and the coins restored, and shown with the coins they used by the chain-data JSON
// writer. Written and read by block storage; plain values.
#ifndef ZELTAR_UNDO_H
#define ZELTAR_UNDO_H

#include <coins.h>
#include <compressor.h>
#include <serialize.h>

#include <cstdint>
#include <vector>

/**
 * A spent coin in undo form: VARINT(height * 2 + coinbase), for heights above 0 a dummy byte (written
 * 0, read as a VARINT and dropped), then the compressed output.
 */
struct TxInUndoFormatter {
    template <typename Stream>
    void Ser(Stream& s, const Coin& coin)
    {
        WriteVarInt(s, uint32_t{coin.nHeight} * uint32_t{2} + coin.fCoinBase);
        if (coin.nHeight > 0) s << uint8_t{0};
        TxOutCompression().Ser(s, coin.out);
    }

    template <typename Stream>
    void Unser(Stream& s, Coin& coin)
    {
        const auto code{ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s)};
        coin.nHeight = code >> 1;
        coin.fCoinBase = code & 1;
        if (coin.nHeight > 0) (void)ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s);
        TxOutCompression().Unser(s, coin.out);
    }
};

/** The coins one transaction spent, in input order. */
class CTxUndo
{
public:
    std::vector<Coin> vprevout;

    SERIALIZE_METHODS(CTxUndo, obj) { READWRITE(Using<VectorFormatter<TxInUndoFormatter>>(obj.vprevout)); }
};

/** One CTxUndo per transaction after the coinbase, in block order. */
class CBlockUndo
{
public:
    std::vector<CTxUndo> vtxundo;

    SERIALIZE_METHODS(CBlockUndo, obj) { READWRITE(obj.vtxundo); }
};

#endif // ZELTAR_UNDO_H
