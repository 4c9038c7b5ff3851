/*
 * Computes, appends and checks descriptor checksums. ComputeDescriptorChecksum turns the payload
 * into 5-bit symbols and feeds them to ChecksumPolyStep; its empty result marks a character
 * outside the alphabet, and the other functions pass that on as their own failure.
 */
#include <script/descriptor_checksum.h>

#include <tinyformat.h>
#include <util/string.h>

#include <array>

namespace {

constexpr std::string_view INPUT_CHARSET{
    "0123456789()[],'/*abcdefgh@:$%{}"
    "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
    "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ "};

constexpr std::string_view CHECKSUM_CHARSET{"qpzry9x8gf2tvdw0s3jn54khce6mua7l"};

/** Position of every byte in the input alphabet, -1 outside it. */
constexpr std::array<int8_t, 256> INPUT_POSITIONS = [] {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    // A character's place in the alphabet matters: its low five bits become one symbol and the
    // rest, 0 to 2, goes into a group symbol. Reordering the alphabet would change the checksums.
    for (size_t i = 0; i < INPUT_CHARSET.size(); ++i) {
        table[static_cast<unsigned char>(INPUT_CHARSET[i])] = static_cast<int8_t>(i);
    }
    return table;
}();

static_assert(INPUT_CHARSET.size() == 95);

} // namespace

uint64_t ChecksumPolyStep(uint64_t c, int val)
{
    // The top five of the 40 bits are taken out before the shift; each one that is set mixes in
    // its own constant, and the state stays within 40 bits.
    const uint8_t c0 = static_cast<uint8_t>(c >> 35);
    c = ((c & 0x7ffffffffULL) << 5) ^ static_cast<uint64_t>(val);
    if (c0 & 1) c ^= 0xf5dee51989ULL;
    if (c0 & 2) c ^= 0xa9fdca3312ULL;
    if (c0 & 4) c ^= 0x1bab10e32dULL;
    if (c0 & 8) c ^= 0x3706b1677aULL;
    if (c0 & 16) c ^= 0x644d626ffdULL;
    return c;
}

std::string ComputeDescriptorChecksum(std::span<const char> payload)
{
    uint64_t c = 1;
    int group = 0;
    int count = 0;
    for (const char ch : payload) {
        const int pos = INPUT_POSITIONS[static_cast<unsigned char>(ch)];
        if (pos < 0) return {};
        c = ChecksumPolyStep(c, pos & 31);
        // Three high parts share one symbol as base-3 digits, at most 26. For "pk(" the positions
        // 71, 66 and 10 give the symbols 7, 2 and 10, then the group (2*3+2)*3+0 = 24.
        group = group * 3 + (pos >> 5);
        if (++count == 3) {
            c = ChecksumPolyStep(c, group);
            group = 0;
            count = 0;
        }
    }
    // One or two leftover high parts still count.
    if (count > 0) c = ChecksumPolyStep(c, group);
    // Eight zero symbols make room for the eight checksum characters, read below from the top five
    // bits down.
    for (int j = 0; j < 8; ++j) c = ChecksumPolyStep(c, 0);
    c ^= 1;

    std::string checksum(8, ' ');
    for (int j = 0; j < 8; ++j) checksum[j] = CHECKSUM_CHARSET[(c >> (5 * (7 - j))) & 31];
    return checksum;
}

std::string AppendDescriptorChecksum(const std::string& payload)
{
    const std::string checksum = ComputeDescriptorChecksum(payload);
    if (checksum.empty()) return {};
    return payload + "#" + checksum;
}

bool VerifyDescriptorChecksum(std::span<const char>& sp, bool require_checksum, std::string& error, std::string* out_checksum)
{
    const auto parts = util::SplitToSpans(sp, "#");
    if (parts.size() > 2) {
        error = "Multiple '#' symbols";
        return false;
    }
    const bool has_checksum = parts.size() == 2;
    if (!has_checksum && require_checksum) {
        error = "Missing checksum";
        return false;
    }
    if (has_checksum && parts[1].size() != 8) {
        error = tinyformat::FormatToString("Expected 8 character checksum, not %u characters", parts[1].size());
        return false;
    }
    const std::string computed = ComputeDescriptorChecksum(parts[0]);
    if (computed.empty()) {
        error = "Invalid characters in payload";
        return false;
    }
    if (has_checksum) {
        const std::string provided(parts[1].begin(), parts[1].end());
        if (provided != computed) {
            error = tinyformat::FormatToString("Provided checksum '%s' does not match computed checksum '%s'", provided, computed);
            return false;
        }
    }
    if (out_checksum) *out_checksum = computed;
    // Narrowed last, so that the failures above leave sp whole.
    sp = parts[0];
    return true;
}

std::string DescriptorTextChecksum(const std::string& descriptor)
{
    std::string checksum;
    std::string error;
    std::span<const char> sp{descriptor};
    if (!VerifyDescriptorChecksum(sp, false, error, &checksum)) return {};
    return checksum;
}
