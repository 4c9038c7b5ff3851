/*
 * Packs common output scripts into a form byte and a 20- or 32-byte payload, rebuilds them, and
 * shortens coin amounts by taking out trailing decimal zeros. Scripts are matched against exact
 * templates, and one that fits none is refused with the output untouched. The form byte links the
 * two directions: it fixes the payload length in SpecialScriptSize and the template that
 * DecompressTxOutScript fills in.
 */
#include <compressor.h>

#include <pubkey.h>
#include <script/opcodes.h>
#include <util/check.h>

#include <algorithm>

namespace {
bool IsToKeyID(const CScript& script)
{
    // The size test comes first, so the fixed indexes after it stay in range.
    return script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
           script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG;
}

bool IsToScriptID(const CScript& script)
{
    return script.size() == 23 && script[0] == OP_HASH160 && script[1] == 20 && script[22] == OP_EQUAL;
}

bool IsToCompressedPubKey(const CScript& script)
{
    // Checks only the prefix byte, not whether x is on the curve; the script is rebuilt by
    // copying, so any 32 bytes survive the round trip.
    return script.size() == 35 && script[0] == 33 && script[34] == OP_CHECKSIG && (script[1] == 0x02 || script[1] == 0x03);
}

/** Only 04 keys on the curve: their x and the parity of y rebuild them exactly. */
bool IsToFullyValidUncompressedPubKey(const CScript& script)
{
    if (script.size() != 67 || script[0] != 65 || script[66] != OP_CHECKSIG || script[1] != 0x04) return false;
    return CPubKey(std::span{script.data() + 1, 65}).IsFullyValid();
}

void Emit(CompressedScript& out, unsigned char form, const unsigned char* payload, size_t size)
{
    out.resize(1 + size);
    out[0] = form;
    std::copy(payload, payload + size, out.begin() + 1);
}
} // namespace

bool CompressTxOutScript(const CScript& script, CompressedScript& out)
{
    if (IsToKeyID(script)) {
        Emit(out, 0x00, script.data() + 3, 20);
        return true;
    }
    if (IsToScriptID(script)) {
        Emit(out, 0x01, script.data() + 2, 20);
        return true;
    }
    if (IsToCompressedPubKey(script)) {
        Emit(out, script[1], script.data() + 2, 32);
        return true;
    }
    if (IsToFullyValidUncompressedPubKey(script)) {
        // script[65] is the last byte of y: an even one gives form 4, an odd one form 5.
        Emit(out, 0x04 | (script[65] & 0x01), script.data() + 2, 32);
        return true;
    }
    return false;
}

unsigned int SpecialScriptSize(unsigned int form)
{
    if (form == 0 || form == 1) return 20;
    if (form >= 2 && form <= 5) return 32;
    return 0;
}

bool DecompressTxOutScript(CScript& script, unsigned int form, std::span<const unsigned char> payload)
{
    Assert(payload.size() == SpecialScriptSize(form));
    switch (form) {
    case 0x00: {
        const unsigned char head[]{OP_DUP, OP_HASH160, 20};
        const unsigned char tail[]{OP_EQUALVERIFY, OP_CHECKSIG};
        script.resize(25);
        std::copy(std::begin(head), std::end(head), script.begin());
        std::copy(payload.begin(), payload.end(), script.begin() + 3);
        std::copy(std::begin(tail), std::end(tail), script.begin() + 23);
        return true;
    }
    case 0x01:
        script.resize(23);
        script[0] = OP_HASH160;
        script[1] = 20;
        std::copy(payload.begin(), payload.end(), script.begin() + 2);
        script[22] = OP_EQUAL;
        return true;
    case 0x02:
    case 0x03:
        script.resize(35);
        script[0] = 33;
        script[1] = static_cast<unsigned char>(form);
        std::copy(payload.begin(), payload.end(), script.begin() + 2);
        script[34] = OP_CHECKSIG;
        return true;
    case 0x04:
    case 0x05: {
        unsigned char compressed[CPubKey::COMPRESSED_SIZE];
        // Forms 4 and 5 become the compressed key prefixes 2 (even y) and 3 (odd y).
        compressed[0] = static_cast<unsigned char>(form - 2);
        std::copy(payload.begin(), payload.end(), compressed + 1);
        CPubKey pubkey{compressed};
        // Fails when no curve point has this x; the script is still unchanged then.
        if (!pubkey.Decompress()) return false;
        Assert(pubkey.size() == 65);
        script.resize(67);
        script[0] = 65;
        std::copy(pubkey.begin(), pubkey.end(), script.begin() + 1);
        script[66] = OP_CHECKSIG;
        return true;
    }
    }
    return false;
}

// Leaves a one-byte script that fails whenever it is run, so an output carrying it cannot be
// spent.
void ReplaceWithOpReturn(CScript& script)
{
    script.clear();
    script.push_back(OP_RETURN);
}

// Zero keeps the code 0, and the added 1 keeps other amounts off it. For 1200 the loop leaves n =
// 12 and e = 2; then d = 2 and n = 1, giving 1 + (9 + 2 - 1) * 10 + 2 = 103.
uint64_t CompressCoinAmount(uint64_t n)
{
    if (n == 0) return 0;
    int e = 0;
    while (n % 10 == 0 && e < 9) {
        n /= 10;
        e++;
    }
    if (e < 9) {
        // The loop stopped at a non-zero last digit, so d is 1 to 9 and d - 1 fits the nine values
        // that n * 9 leaves room for.
        const uint64_t d = n % 10;
        n /= 10;
        return 1 + (n * 9 + d - 1) * 10 + e;
    }
    // With nine zeros removed the last digit may still be 0, so n is kept whole: 5000000000 leaves
    // n = 5 and gives 50.
    return 1 + (n - 1) * 10 + 9;
}

