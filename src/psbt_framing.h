// The byte framing of PSBT records: keys and values with their length prefixes, values read with
// a check of their stated size, and key origins. Used by the PSBT map readers and writers.
// Stateless templates over the caller's stream; any thread.
#ifndef ZELTAR_PSBT_FRAMING_H
#define ZELTAR_PSBT_FRAMING_H

#include <pubkey.h>
#include <script/keyorigin.h>
#include <serialize.h>

#include <map>
#include <vector>

/** A key made of the record type only. */
template <typename Stream>
void WriteCompactSizeAsValue(Stream& s, uint64_t type)
{
    WriteCompactSize(s, GetCompactSizeLength(type));
    WriteCompactSize(s, type);
}

/** A witness stack as a value: its encoded size, then the stack. */
template <typename Stream>
void WritePSBTValue(Stream& s, const std::vector<std::vector<unsigned char>>& stack)
{
    uint64_t size{GetCompactSizeLength(stack.size())};
    for (const auto& item : stack) size += GetCompactSizeLength(item.size()) + item.size();
    WriteCompactSize(s, size);
    s << stack;
}

template <typename Stream>
void WriteKeyOriginValue(Stream& s, const KeyOrigin& origin)
{
    WriteCompactSize(s, 4 + 4 * origin.path.size());
    s.write(std::as_bytes(std::span{origin.fingerprint}));
    for (uint32_t step : origin.path) ser_writedata32(s, step);
}

template <typename Stream>
void WriteHDKeyPathRecords(Stream& s, uint8_t type, const std::map<CPubKey, KeyOrigin>& keypaths)
{
    for (const auto& [key, origin] : keypaths) {
        if (!key.IsValid()) throw StreamError("Invalid CPubKey being serialized");
        WriteCompactSize(s, GetCompactSizeLength(type) + key.size());
        WriteCompactSize(s, type);
        s.write(std::as_bytes(std::span{key.begin(), key.end()}));
        WriteKeyOriginValue(s, origin);
    }
}

/** Reads a key origin of length bytes. */
template <typename Stream>
KeyOrigin DeserializeKeyOrigin(Stream& s, uint64_t length)
{
    if (length == 0 || length % 4 != 0) throw StreamError("Invalid length for HD key path");
    KeyOrigin origin;
    s.read(std::as_writable_bytes(std::span{origin.fingerprint}));
    for (uint64_t i = 4; i < length; i += 4) origin.path.push_back(ser_readdata32(s));
    return origin;
}

template <typename Stream>
KeyOrigin ReadKeyOriginValue(Stream& s)
{
    return DeserializeKeyOrigin(s, ReadCompactSize(s));
}

/** Reads a value and checks that it used exactly its stated length. */
template <typename Stream, typename T>
void ReadPSBTValue(Stream& s, T& value)
{
    const uint64_t length{ReadCompactSize(s)};
    const size_t before{s.size()};
    s >> value;
    if (before - s.size() != length) throw StreamError("Size of value was not the stated size");
}

#endif // ZELTAR_PSBT_FRAMING_H
