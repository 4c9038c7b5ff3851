// The storage form of outputs used by the coins database, block undo records and UTXO snapshots:
// amounts with their trailing decimal zeros folded into one digit, and the standard output scripts
// reduced to a form byte and their hash or key x coordinate. Peers never see it. Pure functions and
// stateless formatters; any thread.
#ifndef ZELTAR_COMPRESSOR_H
#define ZELTAR_COMPRESSOR_H

#include <prevector.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>

#include <cstdint>
#include <span>

/** A special-form script: the form byte and up to 32 payload bytes, kept inline. */
using CompressedScript = prevector<33, unsigned char>;

/** Number of special forms; a stored script code at or above it is a raw length + this. */
static constexpr unsigned int NUM_SPECIAL_SCRIPTS = 6;

/** The form byte and payload when the script is one of the six special forms; false, out untouched, otherwise. */
bool CompressTxOutScript(const CScript& script, CompressedScript& out);

/** Payload length of a special form; 0 for any other value. */
unsigned int SpecialScriptSize(unsigned int form);

/** Rebuilds a special-form script; false, script untouched, for an unknown form or a payload that is no curve point. */
bool DecompressTxOutScript(CScript& script, unsigned int form, std::span<const unsigned char> payload);

uint64_t CompressCoinAmount(uint64_t n);
/** No range check: money-range checks in validation catch what a bad record yields. Inline: undo
 *  reads decode one per spent coin. */
inline uint64_t DecompressCoinAmount(uint64_t x)
{
    if (x == 0) return 0;
    x--;
    int e = static_cast<int>(x % 10);
    x /= 10;
    uint64_t n = 0;
    if (e < 9) {
        const uint64_t d = (x % 9) + 1;
        x /= 9;
        n = x * 10 + d;
    } else {
        n = x + 1;
    }
    // One multiplication rather than a loop whose length changes from coin to coin.
    static constexpr uint64_t POWERS_OF_TEN[10]{1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000};
    return n * POWERS_OF_TEN[e];
}

/** Replaces the script with the single byte OP_RETURN, which nothing can spend and no cache keeps. */
void ReplaceWithOpReturn(CScript& script);

/** Script in storage form: a special form, or a VarInt of length + 6 and the bytes. */
struct ScriptCompression {
    template <typename Stream>
    void Ser(Stream& s, const CScript& script)
    {
        CompressedScript compressed;
        if (CompressTxOutScript(script, compressed)) {
            s.write(std::as_bytes(std::span{compressed.data(), compressed.size()}));
            return;
        }
        WriteVarInt(s, uint64_t{script.size()} + NUM_SPECIAL_SCRIPTS);
        s.write(std::as_bytes(std::span{script.data(), script.size()}));
    }

    template <typename Stream>
    void Unser(Stream& s, CScript& script)
    {
        const auto code = ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s);
        if (code < NUM_SPECIAL_SCRIPTS) {
            unsigned char payload[32];
            const unsigned int payload_size = SpecialScriptSize(code);
            s.read(std::as_writable_bytes(std::span{payload, payload_size}));
            if (!DecompressTxOutScript(script, code, std::span{payload, payload_size})) {
                // An empty script would let anyone spend a corrupt or forged record; OP_RETURN never can.
                ReplaceWithOpReturn(script);
            }
            return;
        }
        const uint32_t size = code - NUM_SPECIAL_SCRIPTS;
        if (size > MAX_SCRIPT_SIZE) {
            // Longer than any script that can run, so unspendable: keep one byte instead of the bytes, which are skipped.
            ReplaceWithOpReturn(script);
            s.ignore(size);
            return;
        }
        script.resize(size);
        s.read(std::as_writable_bytes(std::span{script.data(), script.size()}));
    }
};

/** Amount in storage form: the compressed value as a VarInt. */
struct AmountCompression {
    template <typename Stream, typename I>
    void Ser(Stream& s, I value)
    {
        WriteVarInt(s, CompressCoinAmount(static_cast<uint64_t>(value)));
    }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& value)
    {
        value = static_cast<I>(DecompressCoinAmount(ReadVarInt<VarIntMode::DEFAULT, uint64_t>(s)));
    }
};

/** Output in storage form: compressed amount, then compressed script. */
struct TxOutCompression {
    template <typename Stream>
    void Ser(Stream& s, const CTxOut& out)
    {
        AmountCompression().Ser(s, out.nValue);
        ScriptCompression().Ser(s, out.scriptPubKey);
    }
    template <typename Stream>
    void Unser(Stream& s, CTxOut& out)
    {
        AmountCompression().Unser(s, out.nValue);
        ScriptCompression().Unser(s, out.scriptPubKey);
    }
};

#endif // ZELTAR_COMPRESSOR_H
