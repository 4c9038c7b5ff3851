#include <script/signature_encoding.h>

#include <pubkey.h>

#include <span>

namespace {
bool SetError(ScriptError_t* serror, ScriptError_t code)
{
    if (serror) *serror = code;
    return false;
}

bool IsCompressedPubKey(const std::vector<unsigned char>& pubkey)
{
    return pubkey.size() == CPubKey::COMPRESSED_SIZE && (pubkey[0] == 0x02 || pubkey[0] == 0x03);
}

bool IsCompressedOrUncompressedPubKey(const std::vector<unsigned char>& pubkey)
{
    return IsCompressedPubKey(pubkey) || (pubkey.size() == CPubKey::SIZE && pubkey[0] == 0x04);
}

/** The hash type without the any-one-can-pay bit must select all, none or the single output. */
bool IsDefinedHashType(const std::vector<unsigned char>& sig)
{
    const unsigned char base_type = sig.back() & ~0x80;
    return base_type >= 1 && base_type <= 3;
}
} // namespace

bool IsValidSignatureEncoding(const std::vector<unsigned char>& sig)
{
    // 0x30 len 0x02 lenR R 0x02 lenS S hashtype, with minimal positive integers R and S.
    const size_t size = sig.size();
    if (size < 9 || size > 73) return false;
    if (sig[0] != 0x30 || sig[1] != size - 3) return false;

    const size_t len_r = sig[3];
    if (5 + len_r >= size) return false;
    const size_t len_s = sig[5 + len_r];
    if (len_r + len_s + 7 != size) return false;

    if (sig[2] != 0x02 || len_r == 0 || (sig[4] & 0x80)) return false;
    // A leading zero is allowed only to keep the next byte from reading as a sign.
    if (len_r > 1 && sig[4] == 0x00 && !(sig[5] & 0x80)) return false;

    if (sig[len_r + 4] != 0x02 || len_s == 0 || (sig[len_r + 6] & 0x80)) return false;
    if (len_s > 1 && sig[len_r + 6] == 0x00 && !(sig[len_r + 7] & 0x80)) return false;
    return true;
}

bool CheckSignatureEncoding(const std::vector<unsigned char>& sig, script_verify_flags flags, ScriptError_t* serror)
{
    // The empty signature is how a failed check is written on purpose.
    if (sig.empty()) return true;
    if ((flags & (SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC)) != 0 && !IsValidSignatureEncoding(sig)) {
        return SetError(serror, SCRIPT_ERR_SIG_DER);
    }
    if ((flags & SCRIPT_VERIFY_LOW_S) != 0 && !CPubKey::CheckLowS(std::span{sig}.first(sig.size() - 1))) {
        return SetError(serror, SCRIPT_ERR_SIG_HIGH_S);
    }
    if ((flags & SCRIPT_VERIFY_STRICTENC) != 0 && !IsDefinedHashType(sig)) {
        return SetError(serror, SCRIPT_ERR_SIG_HASHTYPE);
    }
    return true;
}

bool CheckPubKeyEncoding(const std::vector<unsigned char>& pubkey, script_verify_flags flags, SigVersion sigversion, ScriptError_t* serror)
{
    if ((flags & SCRIPT_VERIFY_STRICTENC) != 0 && !IsCompressedOrUncompressedPubKey(pubkey)) {
        return SetError(serror, SCRIPT_ERR_PUBKEYTYPE);
    }
    if ((flags & SCRIPT_VERIFY_WITNESS_PUBKEYTYPE) != 0 && sigversion == SigVersion::WITNESS_V0 && !IsCompressedPubKey(pubkey)) {
        return SetError(serror, SCRIPT_ERR_WITNESS_PUBKEYTYPE);
    }
    return true;
}
