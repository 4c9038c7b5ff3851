/*
 * Creates random pads, applies them by XOR and names a pad by a shortened hash. The functions
 * share no state: a pad from GeneratePad goes to XorWithPad, and its id travels as bytes or as hex
 * text that ParsePadIDHex turns back into the same bytes.
 */
#include <otp.h>

#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <random.h>
#include <util/strencodings.h>

#include <algorithm>
#include <stdexcept>

namespace otp {

namespace {
// The strong source serves at most this many bytes per request.
constexpr size_t RANDOM_CHUNK_BYTES{32};
} // namespace

std::vector<unsigned char> GeneratePad(size_t n)
{
    std::vector<unsigned char> pad(n);
    for (size_t offset = 0; offset < n; offset += RANDOM_CHUNK_BYTES) {
        // The last request is cut to what is left: n = 70 gives 32, 32 and 6. The loop condition
        // keeps offset below n, so the subtraction cannot wrap.
        const size_t chunk{std::min(RANDOM_CHUNK_BYTES, n - offset)};
        FillStrongRandomBytes(std::span<unsigned char>{pad}.subspan(offset, chunk));
    }
    return pad;
}

std::vector<unsigned char> XorWithPad(std::span<const unsigned char> message, std::span<const unsigned char> pad)
{
    // Checked before any output exists, since the loop indexes the pad by message position.
    // Surplus pad bytes are ignored.
    if (pad.size() < message.size()) throw std::invalid_argument("OTP pad shorter than message");
    std::vector<unsigned char> out(message.size());
    for (size_t i = 0; i < message.size(); ++i) out[i] = message[i] ^ pad[i];
    return out;
}

PadID ComputePadID(std::span<const unsigned char> pad)
{
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(pad.data(), pad.size()).Finalize(digest);
    PadID id;
    std::copy_n(digest, id.size(), id.begin());
    return id;
}

std::string PadIDToHex(const PadID& id)
{
    return HexEncode(id);
}

bool ParsePadIDHex(std::string_view text, PadID& out)
{
    const auto bytes{TryParseHex<unsigned char>(text)};
    // The length is tested before the copy because out has room for exactly 8 bytes; 14 or 18
    // digits are refused.
    if (!bytes || bytes->size() != out.size()) return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

} // namespace otp
