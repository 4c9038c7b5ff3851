// Number values: made from checked text or formatted integers and doubles, converted back to
// integers and doubles on request. Nothing here depends on the process locale.
#include <univalue.h>
#include <univalue_token.h>

#include <charconv>
#include <locale>
#include <sstream>

void UniValue::SetNumberText(std::string text)
{
    std::string token_text;
    size_t consumed;
    const JsonToken token{ReadJsonToken(token_text, consumed, text.data(), text.data() + text.size())};
    // One token covering the whole text, no whitespace around it: anything else would later be
    // written as text that is no JSON number.
    if (token != JsonToken::Number || consumed != text.size() || token_text.size() != text.size()) {
        throw std::runtime_error{"The string '" + text + "' is not a valid JSON number"};
    }
    Clear();
    m_type = VNUM;
    m_text = std::move(text);
}

void UniValue::SetInt(uint64_t value)
{
    char buffer[24];
    const auto result{std::to_chars(buffer, buffer + sizeof(buffer), value)};
    SetNumberText(std::string(buffer, result.ptr));
}

void UniValue::SetInt(int64_t value)
{
    char buffer[24];
    const auto result{std::to_chars(buffer, buffer + sizeof(buffer), value)};
    SetNumberText(std::string(buffer, result.ptr));
}

void UniValue::SetFloat(double value)
{
    // to_chars is "%.16g" in the C locale by definition; a decimal comma can never appear.
    char buffer[64];
    const auto result{std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 16)};
    SetNumberText(std::string(buffer, result.ptr));
}

double UniValue::GetReal() const
{
    CheckType(VNUM);
    const std::optional<double> value{ParseRealText(m_text)};
    if (!value) throw std::runtime_error{"JSON double out of range"};
    return *value;
}

std::optional<double> ParseRealText(const std::string& text)
{
    if (text.empty()) return std::nullopt;
    const auto is_space{[](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }};
    if (is_space(text.front()) || is_space(text.back())) return std::nullopt;
    if (text.find('\0') != std::string::npos) return std::nullopt;
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') return std::nullopt;

    std::istringstream stream{text};
    stream.imbue(std::locale::classic());
    double value;
    stream >> value;
    // Extraction fails on overflow; it must also have used the text up to its end.
    if (stream.fail() || !stream.eof()) return std::nullopt;
    return value;
}
