/*
 * Translates a secret key between its raw 32 bytes and a DER encoding that spells out the curve's
 * parameters. The writer lays down fixed byte runs in one set order, takes the pieces that depend
 * on public key compression from a Layout, and puts the secret and the computed public key in
 * between. The reader walks the opening bytes up to the secret and lets libsecp256k1 judge the
 * value. The two functions share no state.
 */
#include <key_der.h>

#include <support/cleanse.h>
#include <util/check.h>

#include <cstring>

namespace {
// SEC 2 secp256k1: field prime p, group order n and the base point G, as the DER form lays them out.
constexpr unsigned char FIELD_PRIME[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
constexpr unsigned char GROUP_ORDER[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
constexpr unsigned char G_X[32] = {
    0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62, 0x95, 0xCE, 0x87, 0x0B, 0x07,
    0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8, 0x17, 0x98};
constexpr unsigned char G_Y[32] = {
    0x48, 0x3A, 0xDA, 0x77, 0x26, 0xA3, 0xC4, 0x65, 0x5D, 0xA4, 0xFB, 0xFC, 0x0E, 0x11, 0x08, 0xA8,
    0xFD, 0x17, 0xB4, 0x48, 0xA6, 0x85, 0x54, 0x19, 0x9C, 0x47, 0xD0, 0x8F, 0xFB, 0x10, 0xD4, 0xB8};

constexpr unsigned char FIELD_HEADER[] = {0x30, 0x2C, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x01, 0x01, 0x02, 0x21, 0x00};
constexpr unsigned char CURVE[] = {0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x07};
constexpr unsigned char ORDER_HEADER[] = {0x02, 0x21, 0x00};
constexpr unsigned char COFACTOR[] = {0x02, 0x01, 0x01};

// The runs that differ between the two forms. Their length bytes count what follows them, so a
// change to one run means recounting the lengths that enclose it.
struct Layout {
    unsigned char header[9];
    // The compressed header fills 8 of the 9 bytes, so only this many are copied.
    size_t header_size;
    unsigned char parameters_opening[9];
    unsigned char base_point_header[2];
    unsigned char public_key_header[5];
    unsigned int pubkey_size;
};
constexpr Layout COMPRESSED{{0x30, 0x81, 0xD3, 0x02, 0x01, 0x01, 0x04, 0x20}, 8,
                            {0xA0, 0x81, 0x85, 0x30, 0x81, 0x82, 0x02, 0x01, 0x01}, {0x04, 0x21},
                            {0xA1, 0x24, 0x03, 0x22, 0x00}, 33};
constexpr Layout UNCOMPRESSED{{0x30, 0x82, 0x01, 0x13, 0x02, 0x01, 0x01, 0x04, 0x20}, 9,
                              {0xA0, 0x81, 0xA5, 0x30, 0x81, 0xA2, 0x02, 0x01, 0x01}, {0x04, 0x41},
                              {0xA1, 0x44, 0x03, 0x42, 0x00}, 65};

template <size_t N>
unsigned char* Append(unsigned char* ptr, const unsigned char (&bytes)[N])
{
    std::memcpy(ptr, bytes, N);
    return ptr + N;
}
} // namespace

bool ParsePrivateKeyDer(const secp256k1_context* context, unsigned char* secret_out, const unsigned char* input, size_t input_length)
{
    std::memset(secret_out, 0, 32);
    // Every test compares a count of remaining bytes before reading them.
    const unsigned char* const end = input + input_length;
    const unsigned char* pos = input;
    if (end - pos < 1 || *pos != 0x30) return false;
    ++pos;
    // Only the long length form is taken: even the shorter export, 214 bytes, is past the 127 that
    // the short form can state.
    if (end - pos < 1 || (*pos & 0x80) == 0) return false;
    const size_t length_bytes = *pos & 0x7F;
    ++pos;
    if (length_bytes < 1 || length_bytes > 2) return false;
    if (static_cast<size_t>(end - pos) < length_bytes) return false;
    size_t declared = 0;
    // Big-endian: 0x01 0x13 gives 1 * 256 + 19 = 275.
    for (size_t i = 0; i < length_bytes; ++i) declared = (declared << 8) | *pos++;
    const auto rest = static_cast<size_t>(end - pos);
    // Bytes beyond the declared length are tolerated, missing ones are not; the test for 3 covers
    // the version read below.
    if (rest < 3 || rest < declared) return false;
    if (pos[0] != 0x02 || pos[1] != 0x01 || pos[2] != 0x01) return false;
    pos += 3;
    if (end - pos < 2 || pos[0] != 0x04) return false;
    const size_t secret_length = pos[1];
    pos += 2;
    if (secret_length > 32 || static_cast<size_t>(end - pos) < secret_length) return false;
    // Right-aligned, so a 31-byte secret lands at offset 1 and the zero set at the start stays as
    // its leading byte.
    std::memcpy(secret_out + 32 - secret_length, pos, secret_length);
    // Refuses zero, which an empty secret also yields, and values not below the group order.
    if (!secp256k1_ec_seckey_verify(context, secret_out)) {
        WipeMemory(secret_out, 32);
        return false;
    }
    return true;
}

bool ExportSecretKeyDer(const secp256k1_context* context, unsigned char* out, size_t* seckeylen, const unsigned char* key32, bool compressed)
{
    Assert(*seckeylen >= 279);
    secp256k1_pubkey pubkey;
    // Runs before anything is written, so a refused secret leaves out untouched.
    if (!secp256k1_ec_pubkey_create(context, &pubkey, key32)) {
        *seckeylen = 0;
        return false;
    }
    const Layout& layout = compressed ? COMPRESSED : UNCOMPRESSED;
    unsigned char* ptr = out;
    std::memcpy(ptr, layout.header, layout.header_size);
    ptr += layout.header_size;
    std::memcpy(ptr, key32, 32);
    ptr += 32;
    ptr = Append(ptr, layout.parameters_opening);
    ptr = Append(ptr, FIELD_HEADER);
    ptr = Append(ptr, FIELD_PRIME);
    ptr = Append(ptr, CURVE);
    ptr = Append(ptr, layout.base_point_header);
    // The compressed point carries only X and a parity mark: 0x02 fits because G_Y ends in 0xB8,
    // an even number.
    if (compressed) {
        *ptr++ = 0x02;
        ptr = Append(ptr, G_X);
    } else {
        *ptr++ = 0x04;
        ptr = Append(ptr, G_X);
        ptr = Append(ptr, G_Y);
    }
    ptr = Append(ptr, ORDER_HEADER);
    ptr = Append(ptr, GROUP_ORDER);
    ptr = Append(ptr, COFACTOR);
    ptr = Append(ptr, layout.public_key_header);
    size_t pubkey_length = layout.pubkey_size;
    secp256k1_ec_pubkey_serialize(context, ptr, &pubkey_length, &pubkey, compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    ptr += pubkey_length;
    *seckeylen = static_cast<size_t>(ptr - out);
    // A changed constant that alters the total stops here. The 65 bytes between the two forms are
    // 1 header byte, 32 of G_Y and 32 of public key.
    Assert(*seckeylen == (compressed ? 214u : 279u));
    return true;
}
