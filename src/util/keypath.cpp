/*
 * Converts key paths between lists of 32-bit indexes and text. Formatting splits bit 31 from each
 * index and writes it as a suffix; parsing cuts the text at slashes, strips the mark and sets the
 * bit again. Only FormatFullKeyPath with apostrophes gives text that ParseKeyPath reads back for
 * every path: an h suffix fails as a non-digit, and a leading slash as an empty first step.
 */
#include <util/keypath.h>

#include <tinyformat.h>

#include <optional>

namespace {

/** A whole unsigned decimal number that fits 32 bits: digits only, no sign, no spaces. */
std::optional<uint32_t> ParseStepNumber(std::string_view digits)
{
    if (digits.empty()) return std::nullopt;
    uint64_t value{0};
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so value is below 2^32 before the next multiplication and the
        // 64-bit product cannot wrap, however long the input.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

} // namespace

std::string FormatKeyPath(const std::vector<uint32_t>& path, bool apostrophe)
{
    std::string text;
    for (const uint32_t index : path) {
        text += tinyformat::FormatToString("/%i", index & ~HARDENED_KEY_BIT);
        if (index & HARDENED_KEY_BIT) text += apostrophe ? '\'' : 'h';
    }
    return text;
}

std::string FormatFullKeyPath(const std::vector<uint32_t>& path, bool apostrophe)
{
    return "m" + FormatKeyPath(path, apostrophe);
}

bool ParseKeyPath(std::string_view text, std::vector<uint32_t>& keypath)
{
    bool first{true};
    while (!text.empty()) {
        const size_t slash{text.find('/')};
        std::string_view element{text.substr(0, slash)};
        // A slash at the very end starts no further element.
        text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);

        const bool is_first{first};
        first = false;
        if (element == "m") {
            if (is_first) continue;
            return false;
        }
        uint32_t hardened{0};
        if (const size_t mark{element.find('\'')}; mark != std::string_view::npos) {
            if (mark != element.size() - 1) return false;
            hardened = HARDENED_KEY_BIT;
            element.remove_suffix(1);
        }
        const std::optional<uint32_t> number{ParseStepNumber(element)};
        if (!number) return false;
        // For "44'" this appends 44 | 0x80000000 = 2147483692. The plain number 2147483692 gives
        // the same index, since ParseStepNumber accepts all 32 bits.
        keypath.push_back(*number | hardened);
    }
    return true;
}
