// TEMPORARY stand-ins for helpers that other branches are building; removed before finishing.
#ifndef ZELTAR_COMMON_PENDING_STANDINS_H
#define ZELTAR_COMMON_PENDING_STANDINS_H

#include <util/check.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

enum class ChainType {
    MAIN = 0,
    TESTNET = 1,
    SIGNET = 2,
    REGTEST = 3,
    TESTNET4 = 4,
};

inline std::string ChainTypeName(ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN: return "main";
    case ChainType::TESTNET: return "test";
    case ChainType::SIGNET: return "signet";
    case ChainType::REGTEST: return "regtest";
    case ChainType::TESTNET4: return "testnet4";
    }
    Assert(false);
    return {};
}

inline std::optional<ChainType> ChainTypeFromName(std::string_view name)
{
    for (const ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST, ChainType::TESTNET4}) {
        if (name == ChainTypeName(chain)) return chain;
    }
    return std::nullopt;
}

inline std::string AsciiToLower(std::string_view str)
{
    std::string out(str);
    for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline std::string WrapParagraph(std::string_view in, size_t width, size_t indent)
{
    Assert(width >= indent);
    std::string out;
    size_t pos{0};
    size_t indented{0};
    while (pos < in.size()) {
        const size_t line_feed{in.find('\n', pos)};
        const size_t line_end{line_feed == std::string_view::npos ? in.size() : line_feed};
        const size_t room{width - indented};
        if (line_end - pos <= room) {
            const size_t next{line_feed == std::string_view::npos ? in.size() : line_feed + 1};
            out.append(in.substr(pos, next - pos));
            indented = 0;
            pos = next;
            continue;
        }
        size_t split{in.find_last_of(" \n", std::min(pos + room, in.size() - 1))};
        if (split == std::string_view::npos || split < pos) {
            split = in.find_first_of(" \n", pos);
            if (split == std::string_view::npos) {
                out.append(in.substr(pos));
                break;
            }
        }
        out.append(in.substr(pos, split - pos));
        out.push_back('\n');
        if (in[split] == '\n') {
            indented = 0;
        } else if (indent > 0) {
            out.append(indent, ' ');
            indented = indent;
        }
        pos = split + 1;
    }
    return out;
}

#endif
