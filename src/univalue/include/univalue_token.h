// The JSON tokeniser under UniValue::Read and the number check of UniValue::SetNumberText.
// Stateless: reads one token from a byte range it never reads past; any thread may call it.
#ifndef ZELTAR_UNIVALUE_TOKEN_H
#define ZELTAR_UNIVALUE_TOKEN_H

#include <cstddef>
#include <string>

enum class JsonToken {
    EndOfInput,
    Error,
    ObjectOpen,
    ObjectClose,
    ArrayOpen,
    ArrayClose,
    Colon,
    Comma,
    Null,
    True,
    False,
    Number,
    String,
};

/**
 * Skips JSON whitespace and reads the next token of [begin, end). token_text gets a number's
 * characters as written or a string's decoded UTF-8; consumed gets the bytes up to just past
 * the token, whitespace included, and stays 0 for EndOfInput and Error. The bytes after the
 * token are not examined.
 */
JsonToken ReadJsonToken(std::string& token_text, size_t& consumed, const char* begin, const char* end);

#endif // ZELTAR_UNIVALUE_TOKEN_H
