// Strict JSON reader: a tokeniser and a state machine over an explicit stack of open
// containers, so deep input can never exhaust the call stack.
#include <univalue.h>
#include <univalue_token.h>
#include <univalue_utffilter.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {
// Bounds the reader's own stack; callers rely on every parsed value being this shallow.
constexpr size_t MAX_JSON_DEPTH{512};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Printable ASCII that needs neither decoding nor escape handling inside a string; a table
// because this test runs once per string byte.
constexpr std::array<bool, 256> PLAIN_STRING_BYTES{[] {
    std::array<bool, 256> table{};
    // True for 0x20 to 0x7F except the quote and the backslash. Control bytes and bytes from 0x80
    // up stay false, so a plain run stops at them and ScanString's main loop decides what to do.
    for (int byte = 0x20; byte < 0x80; ++byte) table[byte] = byte != '"' && byte != '\\';
    return table;
}()};
// Where char is signed, a byte such as 0xC3 is negative; without the cast it would index before
// the table.
bool IsPlainStringByte(char c) { return PLAIN_STRING_BYTES[static_cast<unsigned char>(c)]; }

// Accepts both letter cases and returns -1 for a byte that is no hex digit, so the result has to
// be tested before it is shifted into a code point.
int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool StartsWith(const char* pos, const char* end, std::string_view word)
{
    // The length test comes first so that memcmp never reads past end when the input stops inside
    // a word, as in "tru".
    return static_cast<size_t>(end - pos) >= word.size() && std::memcmp(pos, word.data(), word.size()) == 0;
}

/** Reads a number starting at pos (a '-' or a digit); returns one past it, or nullptr on error. */
const char* ScanNumber(const char* pos, const char* end)
{
    const char* p{pos};
    if (*p == '-') {
        ++p;
        if (p == end || !IsDigit(*p)) return nullptr;
    }
    if (*p == '0' && p + 1 < end && IsDigit(p[1])) return nullptr; // no superfluous leading zeros
    while (p < end && IsDigit(*p)) ++p;
    if (p < end && *p == '.') {
        ++p;
        // A point needs a digit after it: "1." and "1.e5" fail here, while "1.0e5" goes on to the
        // exponent.
        if (p == end || !IsDigit(*p)) return nullptr;
        while (p < end && IsDigit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !IsDigit(*p)) return nullptr;
        while (p < end && IsDigit(*p)) ++p;
    }
    // Scanning stops at the first byte that cannot continue the number and leaves it for the next
    // token. "12abc" yields 12 here; a caller that wants the whole text to be one number has to
    // compare lengths, as SetNumberText does.
    return p;
}

/** Decodes a string whose opening quote is at pos; returns one past the closing quote, or nullptr. */
const char* ScanString(std::string& text, const char* pos, const char* end)
{
    // The filter is built on text and takes every decoded byte, so text may hold part of a string
    // when nullptr is returned. ReadJsonToken clears it in that case.
    JSONStringUTF8Filter filter{text};
    const char* p{pos + 1};
    while (true) {
        if (p == end) return nullptr;
        const auto byte{static_cast<unsigned char>(*p)};
        // Raw control bytes, line feeds and tabs included, are refused inside a string; they have
        // to be written as escapes.
        if (byte < 0x20) return nullptr;
        if (byte == '"') break;
        if (byte != '\\') {
            if (byte >= 0x80) {
                filter.PushByte(byte);
                ++p;
                continue;
            }
            // The byte at p has passed the tests above and is plain itself, so the run has at
            // least one byte and the loop always moves forward.
            const char* run_end{p + 1};
            while (run_end < end && IsPlainStringByte(*run_end)) ++run_end;
            filter.PushPlainBytes(p, run_end);
            p = run_end;
            continue;
        }
        ++p;
        if (p == end) return nullptr;
        switch (*p) {
        case '"': filter.PushByte('"'); break;
        case '\\': filter.PushByte('\\'); break;
        case '/': filter.PushByte('/'); break;
        case 'b': filter.PushByte('\b'); break;
        case 'f': filter.PushByte('\f'); break;
        case 'n': filter.PushByte('\n'); break;
        case 'r': filter.PushByte('\r'); break;
        case 't': filter.PushByte('\t'); break;
        case 'u': {
            // Four hex digits and, since the string must still close, at least one byte after them.
            if (end - p < 6) return nullptr;
            uint32_t code_point{0};
            // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 14 and then
            // 14 * 16 + 9 = 233. The length check above keeps p[4] inside the input.
            for (int i = 1; i <= 4; ++i) {
                const int digit{HexDigitValue(p[i])};
                if (digit < 0) return nullptr;
                code_point = (code_point << 4) | static_cast<uint32_t>(digit);
            }
            // Four digits reach only 0xFFFF. A character above that is written as two escapes and
            // so arrives in two calls; nothing in this function joins or checks the halves.
            filter.PushCodePoint(code_point);
            // Leaves p on the last hex digit; the shared increment after the switch steps past it,
            // as it does for the one-letter escapes.
            p += 4;
            break;
        }
        default: return nullptr;
        }
        ++p;
    }
    // Bytes and code points are accepted one by one above, so the filter's verdict on the whole
    // string is known only here.
    if (!filter.Finalize()) return nullptr;
    return p + 1;
}

// Sets consumed only when a token was read. At the end of input or on an error it keeps the zero
// that ReadJsonToken stored, even if whitespace was skipped.
JsonToken ReadToken(std::string& token_text, size_t& consumed, const char* begin, const char* end)
{
    const char* pos{begin};
    while (pos < end && IsJsonSpace(*pos)) ++pos;
    if (pos == end) return JsonToken::EndOfInput;

    JsonToken token;
    // Right for the one-character tokens; keywords, numbers and strings replace it with their own
    // end.
    const char* next{pos + 1};
    switch (*pos) {
    case '{': token = JsonToken::ObjectOpen; break;
    case '}': token = JsonToken::ObjectClose; break;
    case '[': token = JsonToken::ArrayOpen; break;
    case ']': token = JsonToken::ArrayClose; break;
    case ':': token = JsonToken::Colon; break;
    case ',': token = JsonToken::Comma; break;
    case 'n':
    case 't':
    case 'f':
        // The byte after a keyword is left to the next token: "nullx" is null, then an error.
        if (StartsWith(pos, end, "null")) {
            token = JsonToken::Null;
            next = pos + 4;
        } else if (StartsWith(pos, end, "true")) {
            token = JsonToken::True;
            next = pos + 4;
        } else if (StartsWith(pos, end, "false")) {
            token = JsonToken::False;
            next = pos + 5;
        } else {
            return JsonToken::Error;
        }
        break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        next = ScanNumber(pos, end);
        if (next == nullptr) return JsonToken::Error;
        // The number keeps its spelling, so "1.0" and "1e0" remain different texts.
        token_text.assign(pos, next);
        token = JsonToken::Number;
        break;
    case '"':
        next = ScanString(token_text, pos, end);
        if (next == nullptr) return JsonToken::Error;
        token = JsonToken::String;
        break;
    default:
        return JsonToken::Error;
    }
    // Counted from begin, not pos, so skipped whitespace is included: for " 12," the result is 3
    // and the caller resumes at the comma.
    consumed = static_cast<size_t>(next - begin);
    return token;
}

bool IsValueToken(JsonToken token)
{
    switch (token) {
    case JsonToken::Null:
    case JsonToken::True:
    case JsonToken::False:
    case JsonToken::Number:
    case JsonToken::String:
    case JsonToken::ObjectOpen:
    case JsonToken::ArrayOpen:
        return true;
    default:
        return false;
    }
}

// What the next token may be.
enum Expect : unsigned {
    // Separate bits, because two can hold at once: after a member name both EXPECT_COLON and
    // EXPECT_NO_VALUE are set.
    EXPECT_MEMBER_NAME = 1,
    EXPECT_COLON = 2,
    EXPECT_ARRAY_ELEMENT = 4,
    EXPECT_VALUE = 8,
    // Set after a finished value or a member name and cleared by the next token that is not a
    // value. This is what makes a missing comma an error.
    EXPECT_NO_VALUE = 16,
};
} // namespace

// On an error both outputs are reset, so no partly decoded text or stale length reaches the
// caller. Both Read and SetNumberText get their tokens here.
JsonToken ReadJsonToken(std::string& token_text, size_t& consumed, const char* begin, const char* end)
{
    token_text.clear();
    consumed = 0;
    const JsonToken token{ReadToken(token_text, consumed, begin, end)};
    if (token == JsonToken::Error) token_text.clear();
    return token;
}

// Builds the tree directly in this object. When it returns false, the values read before the error
// may still be there: "[1," leaves an array with one element. The result is meaningful only after
// true.
bool UniValue::Read(std::string_view text)
{
    Clear();
    const char* pos{text.data()};
    const char* const end{pos + text.size()};
    // Each entry is the innermost container being filled; a container's child list grows only
    // while it is the innermost, so pointers to it and to its ancestors stay valid.
    std::vector<UniValue*> stack;
    std::string token_text;
    unsigned expect{0};
    JsonToken previous{JsonToken::EndOfInput};

    do {
        size_t consumed;
        const JsonToken token{ReadJsonToken(token_text, consumed, pos, end)};
        if (token == JsonToken::EndOfInput || token == JsonToken::Error) return false;
        pos += consumed;

        const bool is_value{IsValueToken(token)};
        // Only the first flag that matches is tested, and it is cleared once met. A colon that
        // reaches the last branch was not asked for and is refused.
        if (expect & EXPECT_VALUE) {
            if (!is_value) return false;
            expect &= ~EXPECT_VALUE;
        } else if (expect & EXPECT_ARRAY_ELEMENT) {
            if (!is_value && token != JsonToken::ArrayClose) return false;
            expect &= ~EXPECT_ARRAY_ELEMENT;
        } else if (expect & EXPECT_MEMBER_NAME) {
            // The flag stays set here, because the string case below uses it to tell a member name
            // from a string value.
            if (token != JsonToken::String && token != JsonToken::ObjectClose) return false;
        } else if (expect & EXPECT_COLON) {
            if (token != JsonToken::Colon) return false;
            expect &= ~EXPECT_COLON;
        } else if (token == JsonToken::Colon) {
            return false;
        }
        if (expect & EXPECT_NO_VALUE) {
            // In "[1 2]" the 1 sets the flag and the 2 fails here; with a comma between them, the
            // comma clears it first.
            if (is_value) return false;
            expect &= ~EXPECT_NO_VALUE;
        }

        switch (token) {
        case JsonToken::ObjectOpen:
        case JsonToken::ArrayOpen: {
            const VType type{token == JsonToken::ObjectOpen ? VOBJ : VARR};
            if (stack.empty()) {
                Clear();
                m_type = type;
                stack.push_back(this);
            } else {
                UniValue* parent{stack.back()};
                parent->m_children.emplace_back(type);
                stack.push_back(&parent->m_children.back());
            }
            // Tested after the push: 512 open containers are accepted, the 513th is refused.
            if (stack.size() > MAX_JSON_DEPTH) return false;
            expect |= type == VOBJ ? EXPECT_MEMBER_NAME : EXPECT_ARRAY_ELEMENT;
            break;
        }
        case JsonToken::ObjectClose:
        case JsonToken::ArrayClose: {
            // Catches a closing bracket with nothing open, and a trailing comma as in "[1,]",
            // which the element test above lets through.
            if (stack.empty() || previous == JsonToken::Comma) return false;
            const VType type{token == JsonToken::ObjectClose ? VOBJ : VARR};
            if (stack.back()->m_type != type) return false;
            stack.pop_back();
            // After "{}" the flag is still set from the opening brace. Left there, it would make
            // the comma in "[{},1]" fail as a bad member name.
            expect &= ~EXPECT_MEMBER_NAME;
            // A closed container is a finished value too, so "[[] 1]" is refused like "[1 2]".
            expect |= EXPECT_NO_VALUE;
            break;
        }
        case JsonToken::Colon:
            if (stack.empty() || stack.back()->m_type != VOBJ) return false;
            expect |= EXPECT_VALUE;
            break;
        case JsonToken::Comma:
            if (stack.empty() || previous == JsonToken::Comma || previous == JsonToken::ArrayOpen) return false;
            expect |= stack.back()->m_type == VOBJ ? EXPECT_MEMBER_NAME : EXPECT_ARRAY_ELEMENT;
            break;
        case JsonToken::Null:
        case JsonToken::True:
        case JsonToken::False:
        case JsonToken::Number:
        case JsonToken::String: {
            if (token == JsonToken::String && (expect & EXPECT_MEMBER_NAME)) {
                // No search for an equal name is made: {"a":1,"a":2} stores two keys and two
                // children. The key goes in before its value, so the two lists match in length
                // again only once the value is added.
                stack.back()->m_keys.push_back(token_text);
                expect &= ~EXPECT_MEMBER_NAME;
                expect |= EXPECT_COLON | EXPECT_NO_VALUE;
                break;
            }
            UniValue* target;
            if (stack.empty()) {
                // A scalar at the top leaves the stack empty, so the loop ends after this one
                // token.
                target = this;
            } else {
                stack.back()->m_children.emplace_back();
                target = &stack.back()->m_children.back();
                expect |= EXPECT_NO_VALUE;
            }
            switch (token) {
            // True is the text "1" and false is empty text; the writer tells them apart by
            // comparing with "1".
            case JsonToken::True: target->m_type = VBOOL; target->m_text.push_back('1'); break;
            case JsonToken::False: target->m_type = VBOOL; break;
            case JsonToken::Number: target->m_type = VNUM; target->m_text = token_text; break;
            case JsonToken::String: target->m_type = VSTR; target->m_text = token_text; break;
            default: break; // a fresh value is null already
            }
            break;
        }
        case JsonToken::EndOfInput:
        case JsonToken::Error:
            return false;
        }
        previous = token;
    } while (!stack.empty());

    size_t consumed;
    // Only whitespace may follow the top value: "{} " succeeds, "1 2" does not.
    return ReadJsonToken(token_text, consumed, pos, end) == JsonToken::EndOfInput;
}
