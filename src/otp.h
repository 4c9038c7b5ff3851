// One-time pads that hide a CID: the 8-byte pad id, pad generation, the XOR and the pad id's text.
// Used by the encrypted-commitment and encrypted-link RPCs, the pin service and the pad, link and
// pending-pin stores. Pure apart from the process's strong random source; any thread.
#ifndef ZELTAR_OTP_H
#define ZELTAR_OTP_H

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace otp {

/** The first 8 bytes of the pad's SHA-256; compared bytewise, serialised as its raw bytes. */
using PadID = std::array<unsigned char, 8>;

/** n bytes from the strong random source; none drawn for n = 0. */
std::vector<unsigned char> GeneratePad(size_t n);

/** message XOR pad, as long as the message; the same call encrypts and decrypts. Throws
 *  std::invalid_argument "OTP pad shorter than message" when the pad is too short. */
std::vector<unsigned char> XorWithPad(std::span<const unsigned char> message, std::span<const unsigned char> pad);

PadID ComputePadID(std::span<const unsigned char> pad);

/** 16 lower-case hex digits. */
std::string PadIDToHex(const PadID& id);

/** Exactly 8 bytes of hex, white space allowed between byte pairs; out is untouched on failure. */
bool ParsePadIDHex(std::string_view text, PadID& out);

} // namespace otp

#endif // ZELTAR_OTP_H
