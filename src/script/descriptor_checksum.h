// The 8-character checksum that ends every written descriptor, its check on input and the
// checksum that RPCs report. Used by the descriptor writers and parsers. Pure; any thread.
#ifndef ZELTAR_SCRIPT_DESCRIPTOR_CHECKSUM_H
#define ZELTAR_SCRIPT_DESCRIPTOR_CHECKSUM_H

#include <cstdint>
#include <span>
#include <string>

/** One step of the 40-bit checksum state with a 5-bit symbol. */
uint64_t ChecksumPolyStep(uint64_t c, int val);

/** The checksum of a payload; "" when a character is outside the descriptor alphabet. */
std::string ComputeDescriptorChecksum(std::span<const char> payload);

/** payload + "#" + its checksum; "" when the payload has a character outside the alphabet. */
std::string AppendDescriptorChecksum(const std::string& payload);

/**
 * Checks the "#checksum" suffix of sp, if any. On success sp is narrowed to the payload and
 * out_checksum (when given) gets the computed checksum; on failure error is set and sp unchanged.
 */
bool VerifyDescriptorChecksum(std::span<const char>& sp, bool require_checksum, std::string& error, std::string* out_checksum = nullptr);

/** The checksum of the descriptor's payload; "" for a wrong or malformed one. */
std::string DescriptorTextChecksum(const std::string& descriptor);

#endif // ZELTAR_SCRIPT_DESCRIPTOR_CHECKSUM_H
