// The JSON parser, the JSON-RPC request reader and the command-line parameter converter: the
// texts an RPC client sends. Parsed JSON writes text that parses to the same value.
#include <rpc/client.h>
#include <rpc/request.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/input.h>
#include <test/fuzz/util.h>
#include <univalue.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {
/** Strict UTF-8 (RFC 3629): shortest forms only, no surrogates, nothing beyond U+10FFFF. */
bool IsStrictUTF8(std::string_view text)
{
    for (size_t i{0}; i < text.size();) {
        const auto lead{static_cast<unsigned char>(text[i])};
        const size_t length{lead < 0x80 ? 1U : lead < 0xC2 ? 0U : lead < 0xE0 ? 2U : lead < 0xF0 ? 3U : lead < 0xF5 ? 4U : 0U};
        if (length == 0 || i + length > text.size()) return false;
        uint32_t code_point{length == 1 ? lead : lead & (0x7Fu >> length)};
        for (size_t k{1}; k < length; ++k) {
            const auto next{static_cast<unsigned char>(text[i + k])};
            if ((next & 0xC0) != 0x80) return false;
            code_point = (code_point << 6) | (next & 0x3Fu);
        }
        const uint32_t shortest_from[]{0, 0, 0x80, 0x800, 0x10000};
        if (code_point < shortest_from[length] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

bool TextIsStrictUTF8(const UniValue& value)
{
    if (value.IsStr()) return IsStrictUTF8(value.GetStr());
    if (!value.IsObject() && !value.IsArray()) return true;
    if (value.IsObject()) {
        for (const std::string& key : value.GetKeys()) {
            if (!IsStrictUTF8(key)) return false;
        }
    }
    for (const UniValue& child : value.GetValues()) {
        if (!TextIsStrictUTF8(child)) return false;
    }
    return true;
}
} // namespace

FUZZ_TARGET(json)
{
    const std::string text{input.begin(), input.end()};
    UniValue value;
    if (!value.Read(text)) return;
    // What the reader takes, the node answers: strict clients must be able to read it.
    FUZZ_CHECK(TextIsStrictUTF8(value));
    const std::string compact{value.Write()};
    UniValue again;
    FUZZ_CHECK(again.Read(compact));
    FUZZ_CHECK(again.Write() == compact);
    UniValue indented;
    FUZZ_CHECK(indented.Read(value.Write(2)));
    FUZZ_CHECK(indented.Write() == compact);
    if (!value.IsObject() && !value.IsArray()) return;
    // Kept as text, then changed or frozen before anything read it: the same value as the original.
    UniValue changed{UniValue::KeptAsText(value)};
    UniValue expected{value};
    if (value.IsObject()) {
        changed.AppendKeyValue("k", 1);
        expected.AppendKeyValue("k", 1);
    } else {
        changed.PushBack(1);
        expected.PushBack(1);
    }
    FUZZ_CHECK(changed.Write(2) == expected.Write(2));
    const UniValue frozen{UniValue::Frozen(UniValue::KeptAsText(value))};
    FUZZ_CHECK(frozen.Size() == value.Size());
    FUZZ_CHECK(frozen.Write(2) == value.Write(2));
}

// A request body: one object or a batch, each read as the HTTP handler reads it. The reader
// either fills the request or throws the JSON-RPC error object, never anything else.
FUZZ_TARGET_SETUP(rpc_request, fuzz::SetupMain)
{
    const std::string text{input.begin(), input.end()};
    UniValue body;
    if (!body.Read(text)) return;
    const std::vector<UniValue> requests{body.IsArray() ? body.GetValues() : std::vector<UniValue>{body}};
    for (const UniValue& one : requests) {
        JSONRPCRequest request;
        try {
            request.parse(one);
        } catch (const UniValue& error) {
            FUZZ_CHECK(error.IsObject());
            FUZZ_CHECK(error.FindValue("code").IsNum());
            continue;
        }
        FUZZ_CHECK(request.params.IsArray() || request.params.IsObject() || request.params.IsNull());
    }
}

// zeltar-cli's arguments: a method, then positional or name=value arguments converted by the
// parameter table. A refusal is a runtime_error with a text, never a crash.
FUZZ_TARGET_SETUP(rpc_params, fuzz::SetupMain)
{
    fuzz::InputReader in{input};
    const std::span<const RPCParamConversion> table{RPCParamConversionTable()};
    const bool known{in.Bool()};
    const std::string method{known && !table.empty() ? std::string{table[in.Range<size_t>(0, table.size() - 1)].method} : in.Text(40)};
    const bool named{in.Bool()};
    std::vector<std::string> args;
    while (!in.Empty() && args.size() < 16) args.push_back(in.Text());
    try {
        const UniValue params{named ? ConvertNamedArgs(method, args) : ConvertPositionalArgs(method, args)};
        FUZZ_CHECK(named ? params.IsObject() : params.IsArray());
        if (!named) FUZZ_CHECK(params.Size() == args.size());
    } catch (const std::runtime_error& error) {
        FUZZ_CHECK(std::string{error.what()}.size() > 0);
    }
}
