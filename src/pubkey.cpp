#include <pubkey.h>

#include <cstring>

namespace {
/**
 * Reads an integer's tag and length at *pos, leaving *pos at its first content byte. Every bound is
 * written as "count > bytes remaining", so no sum can wrap past the end of the input.
 */
bool ReadIntegerHeader(const unsigned char* input, size_t inputlen, size_t* pos, size_t* length)
{
    if (*pos == inputlen || input[*pos] != 0x02) return false;
    (*pos)++;
    if (*pos == inputlen) return false;
    size_t lenbyte = input[(*pos)++];
    if (!(lenbyte & 0x80)) {
        *length = lenbyte;
    } else {
        lenbyte -= 0x80;
        if (lenbyte > inputlen - *pos) return false;
        while (lenbyte > 0 && input[*pos] == 0) {
            (*pos)++;
            lenbyte--;
        }
        // Four length bytes could claim 4 GB; nothing that long can follow.
        if (lenbyte >= 4) return false;
        *length = 0;
        while (lenbyte > 0) {
            *length = (*length << 8) + input[(*pos)++];
            lenbyte--;
        }
    }
    return *length <= inputlen - *pos;
}

/** Drops leading zeros and right-aligns the value in out[0..32); false when it needs more than 32 bytes. */
bool PlaceInteger(const unsigned char* value, size_t length, unsigned char* out)
{
    while (length > 0 && value[0] == 0) {
        value++;
        length--;
    }
    if (length > 32) return false;
    std::memcpy(out + 32 - length, value, length);
    return true;
}
} // namespace

int ParseLaxDerSignature(secp256k1_ecdsa_signature* sig, const unsigned char* input, size_t inputlen)
{
    unsigned char compact[64] = {};
    // Defined output on every path, including the structural failures.
    secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, compact);

    size_t pos = 0;
    if (pos == inputlen || input[pos] != 0x30) return 0;
    pos++;
    if (pos == inputlen) return 0;
    size_t lenbyte = input[pos++];
    if (lenbyte & 0x80) {
        // The sequence length's value is never used, only skipped.
        lenbyte -= 0x80;
        if (lenbyte > inputlen - pos) return 0;
        pos += lenbyte;
    }

    size_t rlen = 0;
    if (!ReadIntegerHeader(input, inputlen, &pos, &rlen)) return 0;
    const size_t rpos = pos;
    pos += rlen;

    size_t slen = 0;
    if (!ReadIntegerHeader(input, inputlen, &pos, &slen)) return 0;
    const size_t spos = pos;
    // Bytes after s are ignored.

    bool overflow = !PlaceInteger(input + rpos, rlen, compact) || !PlaceInteger(input + spos, slen, compact + 32);
    if (!overflow) {
        // The library refuses values not below the group order.
        overflow = !secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, compact);
    }
    if (overflow) {
        std::memset(compact, 0, sizeof(compact));
        secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, compact);
    }
    return 1;
}

bool CPubKey::IsFullyValid() const
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    return secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size());
}

bool CPubKey::Decompress()
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size())) return false;
    unsigned char out[SIZE];
    size_t len = SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, out, &len, &pubkey, SECP256K1_EC_UNCOMPRESSED);
    Set(out, out + len);
    return true;
}
