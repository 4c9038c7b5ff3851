#include <pubkey.h>

#include <secp256k1.h>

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
